#pragma once
// What both server workers share: the listening sockets (an IPv6-only one and
// an IPv4 one on the same port, as the `v6` flag asks), accepting, the client
// limit applied on arrival, and the status of the peers.
//
// Arrivals wait in the listen backlog, not accepted, while kMaxHandshakes
// handshakes run (accepting resumes when one ends: ResumeAccepting) and while
// fewer than kReservedDescriptors descriptors are free, so that the control
// socket and the session save always have theirs (accepting resumes after a
// pause, with one line per shortage). A listener takes a connection only once
// it has arrived and both allow, so only handshakes take slots: either family
// may take them all. A failed accept is logged and the accept starts again,
// after a pause when the process is short of descriptors or memory, so that a
// full descriptor table neither silences the listener nor spins the workloop.
//
// Threads: OpenListeners runs on the main thread before the workloop's thread
// exists; everything else runs on the workloop. Handlers capture `this`: the
// workloop belongs to the worker, so none runs after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <pugixml.hpp>

#include "engine/log/Loggable.h"
#include "engine/tcp/Peer.h"

namespace kovrel {

class AbstractServer : public virtual Loggable {
public:
    using Endpoint = asio::ip::tcp::endpoint;

    // The local port and the family flag: absent both, true IPv6 only, false IPv4 only.
    struct LocalSettings {
        uint16_t port = 0;
        std::optional<bool> v6;
    };

    // Handshakes under way at once; further arrivals wait in the backlog.
    static constexpr size_t kMaxHandshakes = 64;
    // Pause before accepting again when descriptors or memory ran short.
    static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
    static constexpr int kBacklog = 4096;

protected:
    explicit AbstractServer(asio::io_context& loop);
    ~AbstractServer();
    AbstractServer(const AbstractServer&) = delete;
    AbstractServer& operator=(const AbstractServer&) = delete;

    // Hands an accepted peer to its handshake.
    virtual void OnAccepted(const std::shared_ptr<Peer>& peer) = 0;
    // Whether a connection arriving now may start a handshake.
    virtual bool CanAccept() = 0;
    // Handshakes under way now.
    virtual size_t HandshakesUnderWay() = 0;
    virtual LocalSettings GetLocal() = 0;

    // Opens the listening sockets the family flag asks for: empty when one
    // of them listens, else why none does.
    std::string OpenListeners();
    // Starts accepting on the listening sockets.
    void StartAcceptors();
    // Closes them; accepts under way end cancelled, without a line.
    void StopAcceptors() noexcept;
    // Accepts again on listeners that wait for a handshake to end.
    void ResumeAccepting();

    // `conn_count`, the listed peers in list order, then the peers in their
    // handshake. `peers` is the worker's peer list.
    static void DescribePeers(pugi::xml_node stat, const std::vector<std::shared_ptr<Peer>>& peers,
                              const std::vector<const Peer*>& handshaking, const Endpoint& latest);

private:
    // One listening socket and the pause timer of its accepts.
    struct Listener {
        explicit Listener(asio::io_context& loop) : acceptor(loop), retry(loop) {}
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer retry;
        bool accepting = false;         // waiting for an arrival
        bool waiting_for_slot = false;  // every handshake slot was taken
    };

    std::error_code OpenListener(Listener& listener, const asio::ip::tcp& family, uint16_t port,
                                 const char* starting, const char* failed);
    static std::error_code Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& family,
                                  uint16_t port);
    // Waits for the next arrival on the listener, unless it already does.
    void Accept(Listener& listener);
    // Takes the connection that arrived, if a handshake slot and descriptors allow.
    void OnArrival(Listener& listener, const std::error_code& waited);
    // Whether a descriptor shortage holds accepting back now; logs the first of a run.
    bool ShortOfDescriptors();
    void AcceptAfterPause(Listener& listener);
    void OnAccept(const std::error_code& error, asio::ip::tcp::socket socket, Listener& listener,
                  const Endpoint& remote);
    void AcceptAfterFailure(Listener& listener, const std::error_code& error);

    // Declared in this order so that the IPv6 socket is closed first.
    Listener v4_;
    Listener v6_;
    bool short_of_descriptors_ = false;  // the shortage was logged; cleared when it ends
};

}  // namespace kovrel
