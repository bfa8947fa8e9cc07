#pragma once
// A connection whose network side is UDP datagrams to its remotes, received on
// its local port.

#include "engine/connection/Connection.h"

namespace kovrel {

class UdpConnection final : public Connection {
public:
    UdpConnection() = default;
    ~UdpConnection() override = default;

protected:
    OperationResult ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) override;
    void DescribeType(pugi::xml_node connection, SecretForm form) const override;
    std::unique_ptr<Worker> CreateWorker() override;
};

}  // namespace kovrel
