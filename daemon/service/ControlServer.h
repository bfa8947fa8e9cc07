#pragma once
// The control socket: its directory, the accept loop and one Client per
// accepted connection. Everything runs on the main thread inside the main
// event loop, so nothing here is locked. No client can hold the loop: replies
// are written asynchronously and every client has a deadline for its request
// and for taking its reply.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include "engine/log/Loggable.h"

namespace kovrel {

class Manager;

extern const char* const control_socket_path;

// What one run of the control server allows its clients.
struct ControlLimits {
    // Clients connected at once; one more is accepted and closed at once.
    std::size_t max_clients = 64;
    // Time to send one complete request, counted from the connect or the last reply.
    std::chrono::milliseconds request_time{30000};
    // Time to take one whole reply.
    std::chrono::milliseconds reply_time{5000};
    // Repeated accept failures are reported at most this often.
    std::chrono::milliseconds accept_report_interval{60000};
};

class ControlServer : private Loggable {
public:
    class Client;

    ControlServer(asio::io_context& loop, Manager& manager, ControlLimits limits = {});
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    ~ControlServer() = default;

    const char* Name() const override { return "control"; }

    // Makes the socket's directory safe to bind in; empty on success, else what is wrong.
    static std::string PrepareSocketPath(const std::string& path);

    // Opens, binds and listens on the socket and gives it mode 0660; throws
    // std::system_error on failure.
    void Open(const std::string& path = control_socket_path);

    // Keeps one accept pending.
    void AcceptNext();

    // Stops accepting; clients already connected stay until the loop goes.
    void Close();

private:
    void AcceptInto(const std::shared_ptr<Client>& client);
    void OnAccept(const std::error_code& error, const std::shared_ptr<Client>& client);
    void OnAcceptFailed(const std::error_code& error, const std::shared_ptr<Client>& client);
    void Refuse(Client& client);

    asio::io_context* loop_;
    Manager* manager_;
    ControlLimits limits_;
    asio::local::stream_protocol::acceptor acceptor_;
    // Paces new accepts after a failed one (out of descriptors, say).
    asio::steady_timer retry_;
    // Shared with every client, which counts itself out when it goes, even
    // after the server (the loop drops its clients last).
    std::shared_ptr<std::size_t> clients_ = std::make_shared<std::size_t>(0);
    // Clients refused since the server was last below its bound; the first one warns.
    std::size_t refused_ = 0;
    // Accept failures not yet reported, and when the last report was made.
    std::size_t unreported_failures_ = 0;
    std::chrono::steady_clock::time_point last_failure_report_{};
    bool failure_reported_ = false;
};

// One accepted connection. Only its pending read or write holds it: when one
// ends without a new one, it is destroyed and its socket closed. Its deadline
// holds it weakly, so an expired client goes at once.
class ControlServer::Client : public std::enable_shared_from_this<Client>, private Loggable {
public:
    // A request that grows past this without its closing root tag ends the connection.
    static constexpr std::size_t kMaxRequest = 1024 * 1024;

    Client(asio::io_context& loop, Manager& manager, const ControlLimits& limits,
           std::shared_ptr<std::size_t> count);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    const char* Name() const override { return "control"; }

    asio::local::stream_protocol::socket& Socket() { return socket_; }

    // Counts the client in and starts reading its first request.
    void Start();

    // Closes the socket at once: pending operations end and the client goes.
    void Drop();

private:
    enum class Phase { idle, reading, writing };

    // Reads until the buffer holds the closing root tag.
    void ReadMessage();
    void OnMessage(const std::error_code& error);
    void WriteReply();
    void OnWritten(const std::error_code& error);
    // Arms the deadline of the phase that begins now.
    void StartDeadline(Phase phase, std::chrono::milliseconds limit);
    void OnDeadline();

    asio::local::stream_protocol::socket socket_;
    asio::streambuf buffer_;
    std::string reply_;  // the reply being written, kept until its write ends
    asio::steady_timer deadline_;
    Phase phase_ = Phase::idle;
    Manager* manager_;
    ControlLimits limits_;
    std::shared_ptr<std::size_t> count_;
    bool counted_ = false;
};

}  // namespace kovrel
