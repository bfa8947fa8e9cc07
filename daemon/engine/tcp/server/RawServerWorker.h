#pragma once
// The worker of a raw `server` connection: it accepts up to `maxclients`
// peers, and the access rules pick among them, in the order in which they
// completed their handshakes.

#include "engine/tcp/RawTcpWorker.h"
#include "engine/tcp/server/ServerMixin.h"

namespace kovrel {

class RawServerWorker final : public ServerMixin<RawTcpWorker> {
public:
    using ServerMixin::ServerMixin;

    // Update task after `maxclients` changed: the peers beyond the limit, the
    // latest listed first to go, are closed; the earliest stay.
    void EnforceMaxClients();

protected:
    void WriteFromSerial(const uint8_t* data, size_t length) override;
    bool CanAcceptPeer() override;
    bool AcceptIncomingFrom(const PeerPtr& peer) override;

private:
    // `maxclients` as an unsigned count, so that "unlimited" (-1) never limits.
    uint32_t MaxClients() const;
};

}  // namespace kovrel
