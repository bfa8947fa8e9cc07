#include "engine/tcp/server/AbstractServer.h"

#include <cerrno>
#include <exception>

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "engine/os/OpenDescriptors.h"
#include "engine/tcp/PeerStats.h"

namespace kovrel {
namespace {

// Failures that last while the process is short of a resource: accepting again at once would spin.
bool resource_shortage(const std::error_code& error) {
    if (error.category() != asio::system_category()) return false;
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

AbstractServer::AbstractServer(asio::io_context& loop) : v4_(loop), v6_(loop) {}

AbstractServer::~AbstractServer() = default;

std::string AbstractServer::OpenListeners() {
    const LocalSettings local = GetLocal();
    std::error_code v6_error;
    std::error_code v4_error;
    if (local.v6.value_or(true)) {
        v6_error = OpenListener(v6_, asio::ip::tcp::v6(), local.port, "Starting v6 acceptor for :%d",
                                "Failed to start v6 acceptor for :%d");
    }
    if (!local.v6.value_or(false)) {
        v4_error = OpenListener(v4_, asio::ip::tcp::v4(), local.port, "Starting v4 acceptor for :%d",
                                "Failed to start v4 acceptor for :%d");
    }
    // One family of two is enough to serve.
    if (v6_.acceptor.is_open() || v4_.acceptor.is_open()) return {};
    const std::error_code& error = v4_error ? v4_error : v6_error;
    return fmt::format("Failed to listen on port {}: {}", local.port, error.message());
}

std::error_code AbstractServer::OpenListener(Listener& listener, const asio::ip::tcp& family, uint16_t port,
                                             const char* starting, const char* failed) {
    Log(kLogInfo, starting, port);
    const std::error_code error = Listen(listener.acceptor, family, port);
    if (CheckError(error, failed, port)) {
        std::error_code ignored;
        listener.acceptor.close(ignored);
    }
    return error;
}

void AbstractServer::StartAcceptors() {
    Accept(v6_);
    Accept(v4_);
}

std::error_code AbstractServer::Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& family,
                                       uint16_t port) {
    std::error_code error;
    if (acceptor.is_open()) acceptor.close(error);
    if (!error) acceptor.open(family, error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    // The IPv4 socket takes the IPv4 connections on the same port.
    if (!error && family == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(Endpoint(family, port), error);
    if (!error) acceptor.listen(kBacklog, error);
    if (!error) acceptor.non_blocking(true, error);
    return error;
}

void AbstractServer::Accept(Listener& listener) {
    if (!listener.acceptor.is_open() || listener.accepting) return;
    std::error_code ignored;
    Log(kLogDebug, "listening on %s", Peer::EndpointText(listener.acceptor.local_endpoint(ignored)));
    // A connection is taken only once it has arrived and a slot is free: a
    // listener that waits for arrivals holds no slot, so the other family
    // may take them all.
    listener.accepting = true;
    listener.acceptor.async_wait(asio::socket_base::wait_read,
                                 [this, &listener](const std::error_code& error) {
                                     listener.accepting = false;
                                     OnArrival(listener, error);
                                 });
}

void AbstractServer::OnArrival(Listener& listener, const std::error_code& waited) {
    if (CheckError(waited, "Accept failed")) {
        AcceptAfterFailure(listener, waited);
        return;
    }
    if (HandshakesUnderWay() >= kMaxHandshakes) {
        listener.waiting_for_slot = true;
        return;
    }
    if (ShortOfDescriptors()) {
        AcceptAfterPause(listener);
        return;
    }
    asio::ip::tcp::socket socket(listener.acceptor.get_executor());
    Endpoint remote;
    std::error_code error;
    listener.acceptor.accept(socket, remote, error);
    // The arrival went before it was taken (the listener does not block).
    if (error == asio::error::would_block || error == asio::error::try_again) {
        Accept(listener);
        return;
    }
    OnAccept(error, std::move(socket), listener, remote);
}

bool AbstractServer::ShortOfDescriptors() {
    const std::optional<size_t> free = free_descriptor_count();
    const bool short_now = free && *free < kReservedDescriptors;
    if (short_now && !short_of_descriptors_)
        Log(kLogWarning, "Not accepting while %d descriptors are free: %d are kept for the service", *free,
            kReservedDescriptors);
    short_of_descriptors_ = short_now;
    return short_now;
}

void AbstractServer::ResumeAccepting() {
    for (Listener* listener : {&v6_, &v4_}) {
        if (!listener->waiting_for_slot) continue;
        listener->waiting_for_slot = false;
        Accept(*listener);
    }
}

void AbstractServer::OnAccept(const std::error_code& error, asio::ip::tcp::socket socket, Listener& listener,
                              const Endpoint& remote) {
    if (CheckError(error, "Accept failed")) {
        AcceptAfterFailure(listener, error);
        return;
    }
    const std::string name = Peer::EndpointText(remote);
    Log(kLogInfo, "Incoming connection from %s", name);
    if (CanAccept()) {
        try {
            OnAccepted(std::make_shared<Peer>(std::move(socket), remote));
        } catch (const std::exception& e) {
            // Out of threads or memory: this peer is dropped, the listener goes on.
            Log(kLogErr, "Failed to start the handshake with %s: %s", name, e.what());
        }
    } else {
        Log(kLogInfo, "Client limit reached. Cannot accept peer %s", name);
        std::error_code ignored;
        socket.close(ignored);
    }
    Accept(listener);
}

void AbstractServer::AcceptAfterFailure(Listener& listener, const std::error_code& error) {
    if (error == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
    if (!resource_shortage(error)) {
        Accept(listener);
        return;
    }
    AcceptAfterPause(listener);
}

void AbstractServer::AcceptAfterPause(Listener& listener) {
    listener.retry.expires_after(kAcceptRetryPause);
    // What arrived still waits in the backlog: it is taken without a new wait.
    listener.retry.async_wait([this, &listener](const std::error_code& waited) {
        if (!waited && listener.acceptor.is_open()) OnArrival(listener, waited);
    });
}

void AbstractServer::StopAcceptors() noexcept {
    std::error_code ignored;
    for (Listener* listener : {&v4_, &v6_}) {
        // Closing the acceptor cancels the accept under way; the pause timer is
        // not tied to it and is cancelled on its own.
        if (listener->acceptor.is_open()) listener->acceptor.close(ignored);
        try {
            listener->retry.cancel();
        } catch (...) {
            // Its wait then finds the acceptor closed and does nothing.
        }
        listener->waiting_for_slot = false;
    }
}

void AbstractServer::DescribePeers(pugi::xml_node stat, const std::vector<std::shared_ptr<Peer>>& peers,
                                   const std::vector<const Peer*>& handshaking, const Endpoint& latest) {
    SetConnectionCount(stat, peers.size());
    for (const auto& peer : peers) {
        const pugi::xml_node element = AppendPeerStats(stat, *peer);
        if (latest.port() != 0 && peer->remote == latest) SetPeerStatus(element, "latest");
    }
    for (const Peer* peer : handshaking) SetPeerStatus(AppendPeerStats(stat, *peer), "handshake");
}

}  // namespace kovrel
