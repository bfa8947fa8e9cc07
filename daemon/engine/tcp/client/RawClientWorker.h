#pragma once
// The worker of a raw `client` connection: it connects to every configured
// remote at once, and the access rules pick among the remotes, in configured
// order, whose peer receives serial data and whose data reaches the port.

#include "engine/tcp/RawTcpWorker.h"
#include "engine/tcp/client/ClientMixin.h"

namespace kovrel {

class RawClientWorker final : public ClientMixin<RawTcpWorker> {
public:
    using ClientMixin::ClientMixin;

protected:
    void Start() override { ConnectToAllRemotes(); }
    void WriteFromSerial(const uint8_t* data, size_t length) override;
    bool CanAcceptPeer() override { return true; }
    bool AcceptIncomingFrom(const PeerPtr& peer) override;
};

}  // namespace kovrel
