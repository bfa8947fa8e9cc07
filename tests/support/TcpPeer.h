#pragma once
// TCP sockets on loopback for tests: a listener that can be closed and opened
// again on its port, and connected streams that send, receive with a
// deadline and notice when the other end closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/PseudoTerminal.h"

namespace kovrel::test {

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream() { Close(); }
    TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TcpStream& operator=(TcpStream&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    // A blocking connect to the loopback address of the family; not open() when refused.
    static TcpStream Connect(uint16_t port, bool v6 = false) {
        TcpStream stream(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!stream.Open()) return stream;
        if (connect_to(stream.fd_, port, v6) != 0) stream.Close();
        return stream;
    }

    static int connect_to(int fd, uint16_t port, bool v6) {
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    bool Open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Hands the descriptor over to a new owner.
    int Release() { return std::exchange(fd_, -1); }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Closes with a reset instead of an orderly end.
    void Reset() {
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    void Send(const std::string& data) const {
        if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("test stream: short send");
    }

    // What arrives until `count` bytes are there or the timeout passes.
    std::string Receive(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return PseudoTerminal::ReadFrom(fd_, count, timeout);
    }

    // True once the other end has closed (end of stream or reset) within the timeout.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

    // This end's port, and the other end's.
    uint16_t LocalPort() const { return PortOf(getsockname); }
    uint16_t RemotePort() const { return PortOf(getpeername); }

private:
    uint16_t PortOf(int (*name_of)(int, sockaddr*, socklen_t*)) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (name_of(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

    int fd_ = -1;
};

// A listener on 127.0.0.1.
class TcpListener {
public:
    // Port 0: the system picks one, kept by Reopen. A backlog of 0 lets one
    // connection wait; further connects then hang unanswered.
    explicit TcpListener(uint16_t port = 0, int backlog = 16) : port_(port), backlog_(backlog) { Reopen(); }
    ~TcpListener() { Close(); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    uint16_t port() const { return port_; }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void Reopen() {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, backlog_) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("test listener: cannot listen");
        port_ = ntohs(address.sin_port);
    }

    // The next connection, or a closed stream when none comes in time.
    TcpStream Accept(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return TcpStream();
        return TcpStream(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    uint16_t port_;
    int backlog_;
};

// A port that is free on both families now: bound on the IPv6 wildcard
// without IPV6_V6ONLY, then released.
inline uint16_t free_tcp_port() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free TCP port");
    }
    close(fd);
    return ntohs(address.sin6_port);
}

}  // namespace kovrel::test
