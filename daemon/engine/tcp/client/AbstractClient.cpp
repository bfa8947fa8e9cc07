/*
 * Drives each configured remote of a client worker through a host lookup, a connect and the
 * handoff of its peer, and re-arms that remote's timer after each failure. The states sit in a
 * vector, and every asynchronous handler carries only an index into it, looked up again through
 * Remote, so completions that arrive after StopRemotes cleared the vector do nothing. A failed
 * lookup, a failed connect and a handoff that throws all lead to ScheduleReconnect, as does a peer
 * that fails later, through ReleaseFailedPeer. The remaining helpers read the same vector to find
 * the remote holding a peer or to report each remote's status.
 */
#include "engine/tcp/client/AbstractClient.h"

#include <algorithm>
#include <exception>
#include <string>

#include <asio/connect.hpp>
#include <asio/error.hpp>

#include "engine/tcp/PeerStats.h"

namespace kovrel {
namespace {

// Only operation_aborted counts as a cancellation here; any other error reaches the failure logs
// and the reconnect.
bool cancelled(const std::error_code& error) {
    return error == asio::error::operation_aborted;
}

}  // namespace

// Each log gets its own host:port prefix and message, so a remote "db" on 7000 summarises "db:7000
// | Failed to resolve address" apart from its connect failures and from every other remote.
AbstractClient::RemoteState::RemoteState(asio::io_context& loop, const Loggable& owner,
                                         const RemoteNode& node)
    : timer(loop),
      host(node.host),
      port(node.port),
      lookup_errors(std::make_unique<RepeatedErrorLog>(
          loop, owner, host + ":" + std::to_string(port) + " | Failed to resolve address")),
      connect_errors(std::make_unique<RepeatedErrorLog>(
          loop, owner, host + ":" + std::to_string(port) + " | Failed to connect to remote host")),
      peer_errors(std::make_unique<RepeatedErrorLog>(
          loop, owner, host + ":" + std::to_string(port) + " | Connection to remote host lost")) {}

AbstractClient::AbstractClient(asio::io_context& loop) : loop_(loop), resolver(loop) {}

AbstractClient::~AbstractClient() = default;

void AbstractClient::ConnectAll(const std::vector<RemoteNode>& nodes) {
    // With no nodes the warning is all that happens: the loops below have nothing to make or
    // connect.
    if (nodes.empty()) Log(kLogWarning, "No remote nodes to connect to");
    // Reserving first keeps the emplace loop from reallocating, so each state, with its timer and
    // logs, stays at one address for as long as the vector lives.
    remotes.reserve(nodes.size());
    for (const RemoteNode& node : nodes) remotes.emplace_back(loop_, *this, node);
    for (size_t index = 0; index < remotes.size(); ++index) Connect(index);
}

void AbstractClient::ConnectFirst(const std::vector<RemoteNode>& nodes) {
    if (nodes.empty()) {
        Log(kLogWarning, "No remote nodes to connect to");
        return;
    }
    if (nodes.size() > 1)
        Log(kLogWarning,
            "Connecting to the node listed first. Telnet connection cannot have more than one remote "
            "endpoint.");
    // Only nodes.front() gets a state; the other nodes are dropped after the warning, and index 0
    // is the only index any handler of this client carries.
    remotes.reserve(1);
    remotes.emplace_back(loop_, *this, nodes.front());
    Connect(0);
}

AbstractClient::RemoteState* AbstractClient::Remote(size_t index) {
    // After StopRemotes the vector is empty, so every index gives null and late completions stop
    // here.
    return index < remotes.size() ? &remotes[index] : nullptr;
}

void AbstractClient::Connect(size_t index) {
    // Unchecked index: ConnectAll and ConnectFirst have just made this state, and OnReconnectTimer
    // checks it through Remote first.
    const RemoteState& remote = remotes[index];
    Log(kLogDebug, "Resolving %s:%d", remote.host, remote.port);
    try {
        resolver.Resolve(remote.host, std::to_string(remote.port),
                         [this, index](const std::error_code& error, const HostLookup::Results& results) {
                             OnResolved(error, results, index);
                         });
    } catch (const std::exception& e) {
        // No lookup thread could start: this remote tries again later.
        Log(kLogErr, "%s:%d | Failed to start the lookup: %s", remote.host, remote.port, e.what());
        ScheduleReconnect(index);
    }
}

void AbstractClient::OnResolved(const std::error_code& error, const HostLookup::Results& results,
                                size_t index) {
    // A cancelled lookup is checked before the remote, so it neither logs nor reconnects.
    if (cancelled(error)) return;
    RemoteState* remote = Remote(index);
    if (!remote) return;
    try {
        // A true result from Report is handled as a failed lookup: the remote waits for its
        // reconnect instead of connecting.
        if (remote->lookup_errors->Report(error, "%s:%d | %s", remote->host, remote->port,
                                          "Failed to resolve address")) {
            ScheduleReconnect(index);
            return;
        }
        for (const auto& result : results)
            Log(kLogDebug, "%s:%s => %s", result.host_name(), result.service_name(),
                Peer::EndpointText(result.endpoint()));
        // The connect tries the addresses in order and opens the socket for each one's family.
        remote->connecting = std::make_unique<asio::ip::tcp::socket>(loop_);
        asio::async_connect(*remote->connecting, results,
                            [this, index](const std::error_code& failure, const Endpoint& endpoint) {
                                OnConnect(failure, endpoint, index);
                            });
    } catch (const std::exception& e) {
        // Out of memory, say: this remote tries again later, as after a failed lookup.
        Log(kLogErr, "%s:%d | Failed to use the lookup's result: %s", remote->host, remote->port, e.what());
        // Dropping the socket leaves nothing for a later OnConnect of this index to pick up.
        remote->connecting.reset();
        ScheduleReconnect(index);
    }
}

void AbstractClient::OnConnect(const std::error_code& error, const Endpoint& endpoint, size_t index) {
    if (cancelled(error)) return;
    RemoteState* remote = Remote(index);
    // A remote with no socket in flight has nothing to finish.
    if (!remote || !remote->connecting) return;
    // Taken off the remote before the error check, so from here on the remote holds no connecting
    // socket whether the connect failed or worked.
    std::unique_ptr<asio::ip::tcp::socket> socket = std::move(remote->connecting);
    if (remote->connect_errors->Report(error, "%s:%d | %s", remote->host, remote->port,
                                       "Failed to connect to remote host")) {
        ScheduleReconnect(index);
        return;
    }
    std::error_code ignored;
    Log(kLogDebug, "Connected %s -> %s", Peer::EndpointText(socket->local_endpoint(ignored)),
        Peer::EndpointText(endpoint));
    try {
        // Stored on the remote before OnConnected runs, so FirstConnected, PeerErrorsOf and
        // ReleaseFailedPeer already find it while it is still in its handshake.
        remote->peer = std::make_shared<Peer>(std::move(*socket), endpoint);
        OnConnected(remote->peer);
    } catch (const std::exception& e) {
        // Out of threads or memory: this remote tries again later, the others go on.
        Log(kLogErr, "%s:%d | Failed to start the handshake: %s", remote->host, remote->port, e.what());
        // Clearing it shows the remote as unconnected again, "offline" in DescribePeers, until the
        // reconnect.
        remote->peer.reset();
        ScheduleReconnect(index);
    }
}

void AbstractClient::ScheduleReconnect(size_t index) {
    RemoteState& remote = remotes[index];
    const uint32_t interval = GetReconnectInterval();
    // Setting the expiry cancels a wait still pending.
    remote.timer.expires_after(std::chrono::milliseconds(interval));
    if (interval == 0) return;
    remote.timer.async_wait([this, index](const std::error_code& error) { OnReconnectTimer(error, index); });
}

void AbstractClient::OnReconnectTimer(const std::error_code& error, size_t index) {
    // Any error, including the cancellation caused by a new expiry or by the timer's destruction,
    // ends the attempt here.
    if (error || !Remote(index)) return;
    Connect(index);
}

void AbstractClient::ReleaseFailedPeer(const std::shared_ptr<Peer>& peer, const std::error_code& error) {
    // Matched by pointer identity, not by endpoint: two remotes can never hold the same peer
    // object.
    const auto holder = std::find_if(remotes.begin(), remotes.end(),
                                     [&](const RemoteState& remote) { return remote.peer == peer; });
    if (holder == remotes.end()) return;
    holder->peer.reset();
    // A refused password, a stopping key cache or a socket we closed ourselves: no retry.
    if (cancelled(error)) return;
    ScheduleReconnect(static_cast<size_t>(holder - remotes.begin()));
}

// The lookups are cancelled first and each pending connect's socket closed, then the
// repeated-failure logs are flushed so their pending summaries are written before the states, and
// with them the logs, are destroyed.
void AbstractClient::StopRemotes() noexcept {
    try {
        resolver.Cancel();
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to cancel the lookups: %s", e.what());
    }
    std::error_code ignored;
    for (RemoteState& remote : remotes) {
        if (remote.connecting) remote.connecting->close(ignored);
        try {
            remote.lookup_errors->Flush();
            remote.connect_errors->Flush();
            remote.peer_errors->Flush();
        } catch (const std::exception& e) {
            Log(kLogErr, "Cannot summarise repeated failures: %s", e.what());
        }
    }
    // Destroying the timers cancels their waits.
    remotes.clear();
}

const std::shared_ptr<Peer>* AbstractClient::FirstConnected() const {
    // Configured order: with remotes A, B and C where only B and C hold peers, FirstConnected
    // gives B's and LastConnected C's.
    for (const RemoteState& remote : remotes)
        if (remote.peer) return &remote.peer;
    return nullptr;
}

const std::shared_ptr<Peer>* AbstractClient::LastConnected() const {
    for (auto remote = remotes.rbegin(); remote != remotes.rend(); ++remote)
        if (remote->peer) return &remote->peer;
    return nullptr;
}

const std::shared_ptr<Peer>* AbstractClient::RemotePeerAt(const Endpoint& endpoint) const {
    for (const RemoteState& remote : remotes)
        if (remote.peer && remote.peer->remote == endpoint) return &remote.peer;
    return nullptr;
}

RepeatedErrorLog* AbstractClient::PeerErrorsOf(const Peer& peer) const {
    for (const RemoteState& remote : remotes)
        if (remote.peer.get() == &peer) return remote.peer_errors.get();
    return nullptr;
}

// peers is taken by value because each entry a remote holds is erased from it; whatever is left
// belongs to no remote and is listed last as "zombie".
void AbstractClient::DescribePeers(pugi::xml_node stat, std::vector<std::shared_ptr<Peer>> peers,
                                   const std::vector<const Peer*>& handshaking,
                                   const Endpoint& latest) const {
    SetConnectionCount(stat, peers.size());
    // A latest endpoint with port 0 matches no peer, so no element is marked "latest".
    const auto is_latest = [&](const Peer& peer) { return latest.port() != 0 && peer.remote == latest; };
    for (const RemoteState& remote : remotes) {
        if (!remote.peer) {
            const std::string endpoint = remote.host + ":" + std::to_string(remote.port);
            SetPeerStatus(AppendPeerStats(stat, endpoint, 0, 0, 0), "offline");
            continue;
        }
        const pugi::xml_node element = AppendPeerStats(stat, *remote.peer);
        const auto listed = std::find(peers.begin(), peers.end(), remote.peer);
        if (listed != peers.end()) {
            peers.erase(listed);
            if (is_latest(*remote.peer)) SetPeerStatus(element, "latest");
        } else if (std::find(handshaking.begin(), handshaking.end(), remote.peer.get()) !=
                   handshaking.end()) {
            SetPeerStatus(element, "handshake");
        } else {
            SetPeerStatus(element, "ghost");
        }
    }
    for (const auto& peer : peers) SetPeerStatus(AppendPeerStats(stat, *peer), "zombie");
}

}  // namespace kovrel
