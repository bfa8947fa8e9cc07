#pragma once
// A connection that listens on its local TCP port and accepts peers up to a limit.

#include "engine/connection/TcpConnection.h"

namespace kovrel {

class ServerConnection final : public TcpConnection {
public:
    explicit ServerConnection(std::shared_ptr<RsaKeysProvider> keys);
    ~ServerConnection() override = default;

protected:
    OperationResult ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) override;
    void DescribeType(pugi::xml_node connection, SecretForm form) const override;
    std::unique_ptr<Worker> CreateWorker() override;
};

}  // namespace kovrel
