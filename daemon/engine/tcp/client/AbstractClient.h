#pragma once
// What both client workers share: one state per configured remote, the host
// lookup, the connect, the reconnect timing and the per-remote status.
//
// A remote cycles through lookup, connect and handshake; a failed lookup,
// connect or peer waits `reconnect` milliseconds and starts again (0: never).
// Cancelled operations are never logged nor retried; failed lookups, connects
// and peers (a remote that accepts and closes at once) that repeat are
// summarised per remote.
//
// Threads: everything runs on the workloop. The lookups themselves run on the
// process's lookup threads (HostLookup), which only post their results back.
// Handlers capture `this` and the index of their remote: the workloop belongs
// to the worker, so no handler runs after it, and a handler that finds its
// remote gone (after Stop) does nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <pugixml.hpp>

#include "engine/log/Loggable.h"
#include "engine/log/RepeatedErrorLog.h"
#include "engine/params/ConnectionParams.h"
#include "engine/tcp/Peer.h"
#include "engine/lookup/HostLookup.h"

namespace kovrel {

class AbstractClient : public virtual Loggable {
public:
    using Endpoint = asio::ip::tcp::endpoint;

    // One configured remote of a running client worker.
    struct RemoteState {
        RemoteState(asio::io_context& loop, const Loggable& owner, const RemoteNode& node);

        asio::steady_timer timer;  // the reconnect wait
        std::string host;          // as configured
        uint16_t port = 0;
        // A remote that keeps failing is retried at the reconnect pace: one line and then summaries.
        std::unique_ptr<RepeatedErrorLog> lookup_errors;
        std::unique_ptr<RepeatedErrorLog> connect_errors;
        // The failures of its peers: a remote that accepts and closes at once fails on every attempt.
        std::unique_ptr<RepeatedErrorLog> peer_errors;
        // Set once a connect succeeds, before the handshake; empty while unconnected.
        std::shared_ptr<Peer> peer;
        // The socket of a connect under way, so that a stop can close it.
        std::unique_ptr<asio::ip::tcp::socket> connecting;
    };

protected:
    explicit AbstractClient(asio::io_context& loop);
    ~AbstractClient();
    AbstractClient(const AbstractClient&) = delete;
    AbstractClient& operator=(const AbstractClient&) = delete;

    // Hands a newly connected peer to its handshake.
    virtual void OnConnected(const std::shared_ptr<Peer>& peer) = 0;
    // Milliseconds to wait before a remote is tried again; 0: never. Read at every arming.
    virtual uint32_t GetReconnectInterval() = 0;

    // Makes one remote state per configured remote and connects them all.
    void ConnectAll(const std::vector<RemoteNode>& nodes);
    // The same for the first configured remote only (a Telnet client has one peer).
    void ConnectFirst(const std::vector<RemoteNode>& nodes);

    // Releases the remote that holds a failed peer and, unless the failure was
    // a cancellation, arms its reconnect. A peer held by no remote is ignored.
    void ReleaseFailedPeer(const std::shared_ptr<Peer>& peer, const std::error_code& error);

    // Cancels the lookups, the connects under way and the reconnect waits, and drops the remote states.
    void StopRemotes() noexcept;

    // `conn_count` and one `peer` per remote, in configured order, then the
    // listed peers no remote holds. `peers` is a copy of the peer list.
    void DescribePeers(pugi::xml_node stat, std::vector<std::shared_ptr<Peer>> peers,
                       const std::vector<const Peer*>& handshaking, const Endpoint& latest) const;

    // The peer of the first (or last) remote that has one, in handshake or not; null: none.
    const std::shared_ptr<Peer>* FirstConnected() const;
    const std::shared_ptr<Peer>* LastConnected() const;
    // The peer of the first remote whose peer's endpoint is `endpoint`; null: none.
    const std::shared_ptr<Peer>* RemotePeerAt(const Endpoint& endpoint) const;
    // The failure log of the remote that holds `peer`; null when none does.
    RepeatedErrorLog* PeerErrorsOf(const Peer& peer) const;

private:
    void Connect(size_t index);
    void OnResolved(const std::error_code& error, const HostLookup::Results& results, size_t index);
    void OnConnect(const std::error_code& error, const Endpoint& endpoint, size_t index);
    void ScheduleReconnect(size_t index);
    void OnReconnectTimer(const std::error_code& error, size_t index);
    // The remote a completion belongs to; null once the remotes are gone.
    RemoteState* Remote(size_t index);

    asio::io_context& loop_;
    // Filled once at start and never reallocated, so a state stays where it is.
    std::vector<RemoteState> remotes;
    // Declared last, so that it goes first: no lookup completes into a destroyed remote.
    HostLookup resolver;
};

}  // namespace kovrel
