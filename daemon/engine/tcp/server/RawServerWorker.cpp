/*
 * Applies the raw server's client limit and access rules to the worker's peer list, which is in
 * handshake order. MaxClients reads the configured limit, which CanAcceptPeer and
 * EnforceMaxClients compare against the list size. AcceptIncomingFrom decides whose data reaches
 * the port, and WriteFromSerial picks which peers receive serial data.
 */
#include "engine/tcp/server/RawServerWorker.h"

#include <vector>

namespace kovrel {

uint32_t RawServerWorker::MaxClients() const {
    return WithParams(
        [](const ConnectionParams& params) { return static_cast<uint32_t>(params.max_clients); });
}

bool RawServerWorker::CanAcceptPeer() {
    return peers.size() < MaxClients();
}

void RawServerWorker::EnforceMaxClients() {
    const uint32_t limit = MaxClients();
    // With a limit of 2 and four peers, the peers at index 2 and 3 are copied out and then
    // removed, so the earliest two stay.
    if (peers.size() <= limit) return;
    // RemovePeer clears `latest` for a leaving latest sender, closes the peer
    // ("Closed") and closes an on-demand port after the last one.
    const std::vector<PeerPtr> leaving(peers.begin() + limit, peers.end());
    for (const PeerPtr& peer : leaving) RemovePeer(peer);
}

bool RawServerWorker::AcceptIncomingFrom(const PeerPtr& peer) {
    switch (WithParams([](const ConnectionParams& params) { return params.incoming; })) {
        case AccessMode::none:
            return false;
        case AccessMode::first:
            // An empty list accepts no one under first or last.
            return !peers.empty() && peers.front() == peer;
        case AccessMode::last:
            return !peers.empty() && peers.back() == peer;
        case AccessMode::latest:
            // A port of 0 means there is no latest sender yet, so every peer's data passes until
            // one is recorded.
            return latest.port() == 0 || peer->remote == latest;
        case AccessMode::all:
            return true;
    }
    return false;
}

void RawServerWorker::WriteFromSerial(const uint8_t* data, size_t length) {
    const AccessMode rule = WithParams([](const ConnectionParams& params) { return params.outgoing; });
    if (length == 0 || rule == AccessMode::none) return;
    if (rule == AccessMode::all) {
        Broadcast(MakeSendBuffer(data, length));
        return;
    }
    // A copy: sending may report a failure that changes the list.
    PeerPtr target;
    if (rule == AccessMode::first && !peers.empty()) target = peers.front();
    if (rule == AccessMode::last && !peers.empty()) target = peers.back();
    // If the latest endpoint is not in the list, nothing is sent and a warning is logged.
    if (rule == AccessMode::latest && latest.port() != 0) {
        for (const PeerPtr& peer : peers)
            if (peer->remote == latest) {
                target = peer;
                break;
            }
        if (!target) Log(kLogWarning, "%s not found in peers", Peer::EndpointText(latest));
    }
    if (target) SendToPeer(target, MakeSendBuffer(data, length));
}

}  // namespace kovrel
