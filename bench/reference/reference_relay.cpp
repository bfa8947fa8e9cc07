// The least a relay between a pseudo-terminal and one TCP peer can do, for
// bench/tcp_relay.py to measure beside kovreld: how fast could any relay of
// either design go here?
//   epoll     one thread, non-blocking descriptors, edge-triggered epoll:
//             the design of kovreld's connection loops, with nothing else.
//   blocking  one thread per direction, each blocked in read and write: the
//             kernel retries a cut-short terminal write itself, but a device
//             that takes nothing holds its thread for ever.
// Usage: reference_relay epoll|blocking PORT
// Prints the terminal's path, accepts one peer on 127.0.0.1:PORT and relays
// until the peer goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

int AcceptOne(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    if (::listen(listener, 1) != 0) Fail("listen");
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) Fail("accept");
    ::close(listener);
    return peer;
}

// Copies from one descriptor to the other, both blocking, until end of input.
void CopyBlocking(int from, int to) {
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got <= 0) return;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = ::write(to, buffer.data() + sent, static_cast<size_t>(got - sent));
            if (n < 0) return;
            sent += n;
        }
    }
}

void RelayBlocking(int terminal, int peer) {
    std::thread to_net([&] { CopyBlocking(terminal, peer); });
    CopyBlocking(peer, terminal);
    ::shutdown(peer, SHUT_RDWR);
    ::close(terminal);  // ends the other direction's read
    to_net.join();
}

// One direction of the non-blocking relay: bytes read and not yet written.
struct Direction {
    int from;
    int to;
    std::vector<char> buffer = std::vector<char>(kBufferSize);
    size_t begin = 0;
    size_t end = 0;

    // Writes what waits, then reads while there is room; false at end of input.
    bool Move() {
        for (;;) {
            while (begin < end) {
                const ssize_t n = ::write(to, buffer.data() + begin, end - begin);
                if (n <= 0) return n == 0 || errno == EAGAIN;  // the edge of `to` brings us back
                begin += static_cast<size_t>(n);
            }
            begin = end = 0;
            const ssize_t got = ::read(from, buffer.data(), buffer.size());
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN;
            end = static_cast<size_t>(got);
        }
    }
};

void RelayEpoll(int terminal, int peer) {
    for (const int fd : {terminal, peer}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int poller = ::epoll_create1(0);
    for (const int fd : {terminal, peer}) {
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLOUT | EPOLLET;
        interest.data.fd = fd;
        if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest) != 0) Fail("epoll_ctl");
    }
    Direction to_port{peer, terminal};
    Direction to_net{terminal, peer};
    while (to_port.Move() && to_net.Move()) {
        epoll_event ready[2];
        if (::epoll_wait(poller, ready, 2, -1) < 0 && errno != EINTR) Fail("epoll_wait");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s epoll|blocking PORT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    int terminal = -1;
    int application = -1;
    char path[128];
    if (::openpty(&terminal, &application, path, nullptr, nullptr) != 0) Fail("openpty");
    for (const int fd : {terminal, application}) {
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    std::printf("%s\n", path);
    std::fflush(stdout);
    const int peer = AcceptOne(std::atoi(argv[2]));
    // The application opens the terminal by its path; our end keeps it alive until then.
    ::close(application);
    if (mode == "blocking")
        RelayBlocking(terminal, peer);
    else
        RelayEpoll(terminal, peer);
    return 0;
}
