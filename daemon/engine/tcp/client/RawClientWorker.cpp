#include "engine/tcp/client/RawClientWorker.h"

#include <sstream>
#include <string>

namespace kovrel {
namespace {

bool verbose() {
    return get_log_level() >= kLogVerbose;
}

// A peer object's identity, as a stream writes a pointer.
std::string identity(const Peer* peer) {
    std::ostringstream out;
    out << static_cast<const void*>(peer);
    return out.str();
}

}  // namespace

bool RawClientWorker::AcceptIncomingFrom(const PeerPtr& peer) {
    const AccessMode rule = WithParams([](const ConnectionParams& params) { return params.incoming; });
    if (verbose())
        Log(kLogVerbose, "incoming = %s, peer = %s [%s]", word_of(access_mode_words, static_cast<int>(rule)),
            identity(peer.get()), peer->name);
    switch (rule) {
        case AccessMode::none:
            return false;
        case AccessMode::first:
        case AccessMode::last: {
            // The remote's peer counts even while in its handshake, so that no other peer takes its place.
            const PeerPtr* picked = rule == AccessMode::first ? FirstConnected() : LastConnected();
            if (!picked) return false;
            if (verbose())
                Log(kLogVerbose,
                    rule == AccessMode::first ? "first connected = %s [%s]" : "last connected = %s [%s]",
                    identity(picked->get()), (*picked)->name);
            return *picked == peer;
        }
        case AccessMode::latest:
            if (verbose()) Log(kLogVerbose, "latest = [%s]", Peer::EndpointText(latest));
            return latest.port() == 0 || peer->remote == latest;
        case AccessMode::all:
            return true;
    }
    return false;
}

void RawClientWorker::WriteFromSerial(const uint8_t* data, size_t length) {
    const AccessMode rule = WithParams([](const ConnectionParams& params) { return params.outgoing; });
    Log(kLogDebug, "outgoing = %s", word_of(access_mode_words, static_cast<int>(rule)));
    if (length == 0) return;
    const PeerPtr* picked = nullptr;
    switch (rule) {
        case AccessMode::none:
            return;
        case AccessMode::first:
        case AccessMode::last:
            picked = rule == AccessMode::first ? FirstConnected() : LastConnected();
            break;
        case AccessMode::latest:
            if (latest.port() != 0) picked = RemotePeerAt(latest);
            break;
        case AccessMode::all:
            Broadcast(MakeSendBuffer(data, length));
            return;
    }
    if (!picked) return;
    // A copy: sending may report a failure that releases the remote's peer.
    // A picked peer still in its handshake gets nothing (SendToPeer drops it).
    const PeerPtr target = *picked;
    SendToPeer(target, MakeSendBuffer(data, length));
}

}  // namespace kovrel
