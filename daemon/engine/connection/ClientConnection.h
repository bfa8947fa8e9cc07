#pragma once
// A connection that reaches its remotes over TCP and reconnects after an interval.

#include "engine/connection/TcpConnection.h"

namespace kovrel {

class ClientConnection final : public TcpConnection {
public:
    explicit ClientConnection(std::shared_ptr<RsaKeysProvider> keys);
    ~ClientConnection() override = default;

protected:
    OperationResult ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) override;
    void DescribeType(pugi::xml_node connection, SecretForm form) const override;
    std::unique_ptr<Worker> CreateWorker() override;
};

}  // namespace kovrel
