/*
 * Wraps one connected TCP socket together with its endpoint text, used as the log tag, and its
 * local port, read once when the peer is made. Close shuts the socket down both ways, cancels the
 * backlog timer and logs under that tag; the destructor runs it too, so a peer that is released
 * without being closed still gives up its socket.
 */
#include "engine/tcp/Peer.h"

#include "engine/log/Log.h"

namespace kovrel {
namespace {

// Returns 0 when the local endpoint cannot be read, for example on a socket that has already
// failed.
uint16_t local_port_of(const asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(ignored);
    return ignored ? 0 : local.port();
}

}  // namespace

// local_port_ and backlog_timer_ read `socket` after its move, which works only because `socket`
// is declared before both of them in the class.
Peer::Peer(asio::ip::tcp::socket connected, const Endpoint& endpoint)
    : socket(std::move(connected)),
      remote(endpoint),
      name(EndpointText(endpoint)),
      local_port_(local_port_of(socket)),
      backlog_timer_(socket.get_executor()) {}

Peer::~Peer() {
    Close();
}

std::string Peer::EndpointText(const Endpoint& endpoint) {
    const asio::ip::address& address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

void Peer::Close() noexcept {
    // This makes a second Close, such as the destructor's after the worker closed the peer, do
    // nothing.
    if (!socket.is_open()) return;
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    try {
        backlog_timer_.cancel();
        log_message(kLogDebug, name.c_str(), "Closed");
    } catch (...) {
        // The socket is closed all the same.
    }
}

}  // namespace kovrel
