#include "engine/handshake/HandshakeSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <asio/error.hpp>

#include "engine/handshake/HandshakeResult.h"

namespace kovrel {

namespace {

std::error_code system_error(int value) {
    return {value, asio::system_category()};
}

}  // namespace

HandshakeSocket::HandshakeSocket(int descriptor, std::chrono::milliseconds time_limit)
    : descriptor_(descriptor), deadline_(Clock::now() + time_limit) {}

std::error_code HandshakeSocket::Read(std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        if (Aborted()) return handshake_cancelled();
        // Never blocks in the call itself, whatever the descriptor's mode:
        // all waiting happens in poll, under the deadline.
        const ssize_t n = recv(descriptor_, data, length, MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Failure(asio::error::eof);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const auto error = Wait(POLLIN)) return error;
        } else if (errno != EINTR) {
            return Failure(system_error(errno));
        }
    }
    return {};
}

std::error_code HandshakeSocket::Write(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        if (Aborted()) return handshake_cancelled();
        const ssize_t n = send(descriptor_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const auto error = Wait(POLLOUT)) return error;
        } else if (errno != EINTR) {
            return Failure(system_error(errno));
        }
    }
    return {};
}

void HandshakeSocket::Abort() {
    aborted_.store(true);
    shutdown(descriptor_, SHUT_RDWR);
}

std::error_code HandshakeSocket::Wait(short events) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return Failure(handshake_timed_out());
        pollfd ready{descriptor_, events, 0};
        // Rounded up, so the wait never ends a little before the deadline.
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX - 1) + 1;
        const int result = poll(&ready, 1, static_cast<int>(wait));
        if (result > 0) return {};  // ready, or an error that the next call reports
        if (result < 0 && errno != EINTR) return Failure(system_error(errno));
    }
}

std::error_code HandshakeSocket::Failure(const std::error_code& error) const {
    return Aborted() ? handshake_cancelled() : error;
}

}  // namespace kovrel
