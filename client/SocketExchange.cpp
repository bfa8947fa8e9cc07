#include "client/SocketExchange.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "client/Globals.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kReadChunk = 64 * 1024;

// The daemon reads 1 MiB up to the end tag; the line end written after the tag is read apart.
constexpr std::size_t kMaxRequest = 1024 * 1024 + 1;

// Waits until the socket is ready for `events` or the deadline has passed.
bool wait_ready(Socket& socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socket.native_handle(), events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, asio::error::get_system_category());
        }
    }
}

[[noreturn]] void too_late(const ReplyLimits& limits) {
    throw ExchangeLimitError(fmt::format("No reply from the daemon within {:g} s",
                                         static_cast<double>(limits.time.count()) / 1000));
}

void write_all(Socket& socket, asio::streambuf& buffer, Clock::time_point deadline,
               const ReplyLimits& limits) {
    while (buffer.size() > 0) {
        std::error_code error;
        const std::size_t written = socket.write_some(buffer.data(), error);
        if (error == asio::error::would_block || error == asio::error::interrupted) {
            if (!wait_ready(socket, POLLOUT, deadline)) too_late(limits);
            continue;
        }
        if (error) {
            throw std::system_error(error);
        }
        buffer.consume(written);
    }
}

// Reads until the buffer holds the delimiter; searches only what is new.
void read_until(Socket& socket, asio::streambuf& buffer, const std::string& delimiter,
                Clock::time_point deadline, const ReplyLimits& limits) {
    std::size_t searched = 0;
    for (;;) {
        const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (held.find(delimiter, searched) != std::string_view::npos) {
            return;
        }
        if (held.size() >= limits.size) {
            throw ExchangeLimitError(
                fmt::format("The daemon's reply is larger than {} MiB", limits.size >> 20));
        }
        searched = held.size() >= delimiter.size() ? held.size() - delimiter.size() + 1 : 0;

        std::error_code error;
        const std::size_t room = std::min(kReadChunk, limits.size - held.size());
        const std::size_t received = socket.read_some(buffer.prepare(room), error);
        if (error == asio::error::would_block || error == asio::error::interrupted) {
            if (!wait_ready(socket, POLLIN, deadline)) too_late(limits);
            continue;
        }
        if (error) {
            throw std::system_error(error);
        }
        buffer.commit(received);
    }
}

}  // namespace

std::string exchange_over_socket(const char* path, asio::streambuf& buffer, const std::string& delimiter,
                                 const ReplyLimits& limits) {
    // The daemon closes a longer request part-way, which shows here only as a broken pipe;
    // refused before connecting, so whatever the daemon's state.
    if (buffer.size() > kMaxRequest) {
        throw ExchangeLimitError(fmt::format(
            "Request of {} bytes is over the daemon's limit of 1 MiB; nothing was sent", buffer.size()));
    }
    const Clock::time_point deadline = Clock::now() + limits.time;
    Socket socket(control_io_context);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    socket.non_blocking(true);
    write_all(socket, buffer, deadline, limits);
    read_until(socket, buffer, delimiter, deadline, limits);
    std::string raw(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    return raw;
}

}  // namespace cli
