/*
 * Moves serial data over UDP. OpenNetwork binds up to one socket per IP family on the local port;
 * Start then looks up the configured remotes one after another and receives on the open sockets.
 * Each remote that resolves becomes a group of endpoints in resolved_remotes. The incoming access
 * mode decides which senders reach the serial port, and the outgoing mode decides where the
 * device's data goes. Receives re-arm after each datagram, and outgoing packets share pooled
 * buffers. Stop cancels lookups and retries and closes both sockets, so pending receives end with
 * operation_aborted.
 */
#include "engine/udp/UdpWorker.h"

#include <algorithm>
#include <chrono>

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "engine/connection/Connection.h"

namespace kovrel {
namespace {

// A socket whose receives keep failing is restarted at this pace, so that a
// persistent error cannot spin the workloop.
constexpr std::chrono::milliseconds kReceiveRetryPause(100);

int ip_version(const UdpWorker::Endpoint& endpoint) {
    return endpoint.address().is_v4() ? 4 : 6;
}

// Lets callers skip building log arguments, such as EndpointText strings, when verbose logging is
// off.
bool verbose() {
    return get_log_level() >= kLogVerbose;
}

bool in_list(const std::vector<UdpWorker::Endpoint>& list, const UdpWorker::Endpoint& endpoint) {
    return std::find(list.begin(), list.end(), endpoint) != list.end();
}

}  // namespace

UdpWorker::UdpWorker(Connection* owner)
    : Worker(owner),
      send_errors_(workloop, *this, "Failed to send to remote side"),
      receive_errors_(workloop, *this, "Failed to receive from socket"),
      receiver_v4(std::make_unique<Receiver>(workloop)),
      receiver_v6(std::make_unique<Receiver>(workloop)),
      lookup_(workloop) {
    // What the device sends before the remotes are known would have nowhere
    // to go: it waits in the port until the first round of lookups has ended.
    HoldSerialReads(true);
}

UdpWorker::~UdpWorker() = default;

std::string UdpWorker::EndpointText(const Endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void UdpWorker::DescribeStatus(pugi::xml_node) {}

// An unset local_v6 binds both families, true binds only IPv6, and false only IPv4. One open
// socket counts as success (empty string). When all fail, the IPv4 error is reported if there is
// one, else the IPv6 one. Example: with local_v6 unset, a failed IPv6 bind beside a working IPv4
// one still succeeds.
std::string UdpWorker::OpenNetwork() {
    const auto [port, v6] = WithParams(
        [](const ConnectionParams& params) { return std::make_pair(params.local_port, params.local_v6); });

    std::error_code v6_error;
    std::error_code v4_error;
    if (!v6.has_value() || *v6) v6_error = Bind(asio::ip::udp::v6(), receiver_v6->socket, port);
    if (!v6.has_value() || !*v6) v4_error = Bind(asio::ip::udp::v4(), receiver_v4->socket, port);
    if (receiver_v4->socket.is_open() || receiver_v6->socket.is_open()) return {};

    const std::error_code& failure = v4_error ? v4_error : v6_error;
    CheckError(failure, "Failed to open port %d", port);
    return fmt::format("Failed to open port {}: {}", port, failure.message());
}

// Receives start only on sockets OpenNetwork left open, so OpenNetwork has to run first.
void UdpWorker::Start() {
    ResolveRemotes();
    if (receiver_v4->socket.is_open()) StartReceive(*receiver_v4);
    if (receiver_v6->socket.is_open()) StartReceive(*receiver_v6);
    Log(kLogNotice, "Started");
}

std::error_code UdpWorker::Bind(const asio::ip::udp& family, asio::ip::udp::socket& socket, uint16_t port) {
    std::error_code error;
    socket.open(family, error);
    // v6_only keeps the IPv6 socket off IPv4 traffic, so both families can bind the same port.
    if (!error && family == asio::ip::udp::v6()) socket.set_option(asio::ip::v6_only(true), error);
    if (!error) socket.bind(Endpoint(family, port), error);
    // A failed socket is closed, because is_open() is how the rest of the worker tells which
    // families work.
    if (error) {
        std::error_code ignored;
        socket.close(ignored);
        return error;
    }
    Log(kLogInfo, "Receiving packets at :%d (IPv%d)", port, family == asio::ip::udp::v4() ? 4 : 6);
    return {};
}

// The remotes are copied once, so the round works on a fixed list; next_lookup_ indexes the one
// being looked up.
void UdpWorker::ResolveRemotes() {
    resolved_remotes.clear();
    lookups_done_ = false;
    remotes_ = WithParams([](const ConnectionParams& params) { return params.remotes; });
    next_lookup_ = 0;
    ResolveNext();
}

// Each completion calls OnResolved, which calls this again until the index passes the end. An
// empty list ends the round at once.
void UdpWorker::ResolveNext() {
    if (next_lookup_ >= remotes_.size()) return LookupsEnded();
    const RemoteNode& remote = remotes_[next_lookup_];
    try {
        lookup_.Resolve(remote.host, std::to_string(remote.port),
                        [this](const std::error_code& error, const HostLookup::Results& results) {
                            OnResolved(error, results);
                        });
    } catch (const std::exception& e) {
        // No lookup thread could start: the remotes not looked up yet stay unknown.
        Log(kLogErr, "Failed to start the lookup of %s:%d: %s", remote.host, remote.port, e.what());
        LookupsEnded();
    }
}

// lookups_done_ lets the last mode act. A failure to resume serial reads is only logged, and the
// round still counts as ended.
void UdpWorker::LookupsEnded() {
    lookups_done_ = true;
    try {
        HoldSerialReads(false);
    } catch (const std::exception& e) {
        Log(kLogErr, "Cannot read from serial port: %s", e.what());
    }
}

// Stop empties remotes_, so a result arriving after it fails the index check and starts nothing.
void UdpWorker::OnResolved(const std::error_code& error, const HostLookup::Results& results) {
    // No round after Stop.
    if (next_lookup_ >= remotes_.size()) return;
    const RemoteNode& remote = remotes_[next_lookup_++];
    // A remote whose result cannot be taken (out of memory, say) is skipped
    // like one that cannot be looked up: the round goes on, so the serial
    // port is not held for good.
    try {
        TakeAddresses(remote, error, results);
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to take the addresses of %s:%d: %s", remote.host, remote.port, e.what());
    } catch (...) {
        Log(kLogErr, "Failed to take the addresses of %s:%d: %s", remote.host, remote.port,
            "unknown exception");
    }
    ResolveNext();
}

// Each remote that yields an address becomes one group, with duplicates dropped and lookup order
// kept. A remote that yields nothing adds no group, so front and back are the first and last
// remotes that resolved.
void UdpWorker::TakeAddresses(const RemoteNode& remote, const std::error_code& error,
                              const HostLookup::Results& results) {
    // A remote that cannot be looked up is skipped; the ones after it still count.
    if (CheckError(error, "Failed to resolve remove address %s:%d", remote.host, remote.port)) return;
    std::vector<Endpoint> endpoints;
    for (const auto& result : results) {
        // The addresses of a stream lookup serve datagrams as well.
        const Endpoint endpoint = Reachable(Endpoint(result.endpoint().address(), result.endpoint().port()));
        if (in_list(endpoints, endpoint)) continue;
        Log(kLogDebug, "Resolved %s:%d into %s (IPv%d)", remote.host, remote.port, endpoint,
            ip_version(endpoint));
        endpoints.push_back(endpoint);
    }
    if (!endpoints.empty()) resolved_remotes.push_back(std::move(endpoints));
}

UdpWorker::Endpoint UdpWorker::Reachable(const Endpoint& endpoint) const {
    const asio::ip::address& address = endpoint.address();
    if (!address.is_v6() || !address.to_v6().is_v4_mapped() || !receiver_v4->socket.is_open())
        return endpoint;
    return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port());
}

void UdpWorker::StartReceive(Receiver& receiver) {
    receiver.socket.async_receive_from(
        asio::buffer(receiver.buffer), receiver.sender,
        [this, &receiver](const std::error_code& error, size_t n) { OnReceive(receiver, error, n); });
}

// operation_aborted comes, for one, from Stop closing the socket, and no new receive starts. Error
// pacing: the first error after a success re-arms at once, and later ones wait 100 ms each until a
// receive succeeds and resets the count.
void UdpWorker::OnReceive(Receiver& receiver, const std::error_code& error, size_t n) {
    if (error == asio::error::operation_aborted) return;
    if (receive_errors_.Report(error, "Failed to receive from socket")) {
        // A failed receive does not silence the socket: try again, pausing
        // when the errors repeat.
        if (++receiver.failures == 1) {
            StartReceive(receiver);
        } else {
            receiver.retry.expires_after(kReceiveRetryPause);
            receiver.retry.async_wait([this, &receiver](const std::error_code& waited) {
                if (!waited && receiver.socket.is_open()) StartReceive(receiver);
            });
        }
        return;
    }
    receiver.failures = 0;
    if (verbose()) Log(kLogVerbose, "Received %d bytes from %s", n, receiver.sender);

    const AccessMode incoming = WithParams([](const ConnectionParams& params) { return params.incoming; });
    if (Accepts(incoming, receiver.sender)) WriteToSerial(receiver.buffer.data(), n);
    StartReceive(receiver);
}

bool UdpWorker::Accepts(AccessMode incoming, const Endpoint& sender) {
    if (verbose()) {
        Log(kLogVerbose, "incoming = %s, endpoint = %s",
            word_of(access_mode_words, static_cast<int>(incoming)), EndpointText(sender));
    }
    switch (incoming) {
        case AccessMode::none:
            return false;
        case AccessMode::first:
        case AccessMode::last: {
            const bool first = incoming == AccessMode::first;
            if (verbose()) Log(kLogVerbose, "clients = %d", resolved_remotes.size());
            // Until every lookup has ended the last remote is not known.
            if (resolved_remotes.empty() || (!first && !lookups_done_)) return false;
            const std::vector<Endpoint>& list = first ? resolved_remotes.front() : resolved_remotes.back();
            const bool found = in_list(list, sender);
            if (verbose()) {
                std::string texts;
                for (const Endpoint& endpoint : list)
                    texts += (texts.empty() ? "" : ",") + EndpointText(endpoint);
                Log(kLogVerbose, first ? "first=[%s] (%s)" : "last=[%s] (%s)", texts, found);
            }
            return found;
        }
        case AccessMode::latest: {
            const bool same = sender == latest_sender;
            if (verbose()) Log(kLogVerbose, "latest= %s (%s)", EndpointText(latest_sender), same);
            if (latest_sender.port() != 0) return same;
            latest_sender = sender;
            return true;
        }
        default:
            latest_sender = sender;
            return true;
    }
}

// first sends even while lookups run, and last waits for the round to end. latest needs an open
// socket of the sender's family, and all sends one copy to each group.
void UdpWorker::WriteFromSerial(const uint8_t* data, size_t length) {
    const AccessMode outgoing = WithParams([](const ConnectionParams& params) { return params.outgoing; });
    if (outgoing == AccessMode::none) return;
    // One copy per packet, shared by all of its sends.
    const Packet packet = MakePacket(data, length);
    switch (outgoing) {
        case AccessMode::first:
            if (!resolved_remotes.empty()) SendTo(packet, resolved_remotes.front());
            break;
        case AccessMode::last:
            if (lookups_done_ && !resolved_remotes.empty()) SendTo(packet, resolved_remotes.back());
            break;
        case AccessMode::latest:
            if (latest_sender.port() != 0 && SocketFor(latest_sender) != nullptr)
                SendOne(packet, latest_sender);
            break;
        case AccessMode::all:
            for (const std::vector<Endpoint>& list : resolved_remotes) SendTo(packet, list);
            break;
        default:
            break;
    }
}

asio::ip::udp::socket* UdpWorker::SocketFor(const Endpoint& destination) {
    asio::ip::udp::socket& socket = destination.address().is_v4() ? receiver_v4->socket : receiver_v6->socket;
    return socket.is_open() ? &socket : nullptr;
}

// A pooled vector with use_count 1 is held by the pool alone, so no pending send still reads it.
// At most kPacketPoolSize vectors are pooled; any other is freed once its sends complete.
UdpWorker::Packet UdpWorker::MakePacket(const uint8_t* data, size_t length) {
    for (const Packet& pooled : packet_pool_) {
        if (pooled.use_count() == 1) {
            pooled->assign(data, data + length);  // keeps its capacity
            return pooled;
        }
    }
    Packet fresh = std::make_shared<std::vector<uint8_t>>(data, data + length);
    if (packet_pool_.size() < kPacketPoolSize) packet_pool_.push_back(fresh);
    return fresh;
}

void UdpWorker::SendTo(const Packet& packet, const std::vector<Endpoint>& list) {
    // Each remote gets one copy, at the first of its addresses an open socket reaches.
    for (const Endpoint& endpoint : list) {
        // Addresses of a family with no open socket are skipped; if none is reachable, nothing is
        // sent.
        if (SocketFor(endpoint) != nullptr) {
            SendOne(packet, endpoint);
            return;
        }
    }
}

// SocketFor must not return null here, and each caller checks it first. The handler's copy of
// packet keeps the buffer alive, and out of MakePacket's reuse, until the send completes.
void UdpWorker::SendOne(const Packet& packet, const Endpoint& destination) {
    SocketFor(destination)
        ->async_send_to(asio::buffer(*packet), destination,
                        [this, packet, destination](const std::error_code& error, size_t n) {
                            if (send_errors_.Report(error, "Failed to send to remote side %s:%d",
                                                    destination.address().to_string(), destination.port()))
                                return;
                            if (verbose()) {
                                Log(kLogVerbose, "Sent %d bytes to remote side %s:%d", n,
                                    destination.address().to_string(), destination.port());
                            }
                        });
}

// Emptying remotes_ makes a late lookup result a no-op in OnResolved. The cancelled retry timers
// skip their restart, and closed sockets end pending receives with operation_aborted.
void UdpWorker::Stop() {
    lookup_.Cancel();
    remotes_.clear();
    resolved_remotes.clear();
    lookups_done_ = false;
    std::error_code ignored;
    receiver_v4->retry.cancel();
    receiver_v6->retry.cancel();
    receiver_v4->socket.close(ignored);
    receiver_v6->socket.close(ignored);
}

}  // namespace kovrel
