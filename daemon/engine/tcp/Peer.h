#pragma once
// One TCP connection of a TCP worker, from the moment it is connected or
// accepted. Its handshake thread owns the socket until the result is posted
// back; after that everything here is used on the worker's workloop only,
// except the two byte counters, which the statistics read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/handshake/Handshaker.h"
#include "engine/tcp/PeerSendQueue.h"

namespace kovrel {

class Peer final {
public:
    using Endpoint = asio::ip::tcp::endpoint;

    // Takes over a connected socket; `remote` is the endpoint it is connected to.
    Peer(asio::ip::tcp::socket socket, const Endpoint& remote);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // "address:port", an IPv6 address in square brackets.
    static std::string EndpointText(const Endpoint& endpoint);

    // Shuts the socket down both ways and closes it, logging "Closed" under the
    // peer's name; cancels what is pending on it. Does nothing once closed.
    void Close() noexcept;
    bool IsOpen() const { return socket.is_open(); }

    // The local port read when the peer was made: the status must not depend
    // on a socket that may have failed since.
    uint16_t local_port() const { return local_port_; }

    asio::ip::tcp::socket socket;
    const Endpoint remote;
    const std::string name;  // the endpoint text of `remote`: the peer's log tag

    // Set by the handshake before the peer is listed; null: plain traffic.
    std::unique_ptr<Rc4Pair> ciphers;

    PeerSendQueue send_queue;          // what goes to the peer, in order
    std::vector<uint8_t> read_buffer;  // target of every read, sized by the worker
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> bytes_sent{0};

private:
    friend class TcpWorker;

    uint16_t local_port_ = 0;
    bool listed_ = false;  // in the worker's peer list
    bool read_pending_ = false;
    bool read_held_ = false;            // not read while the serial side or its own queue is full
    bool backlogged_ = false;           // over the send-queue mark; counted by the worker
    bool failed_ = false;               // OnPeerError has run: no further report
    asio::steady_timer backlog_timer_;  // drops a peer that stays backlogged too long
};

}  // namespace kovrel
