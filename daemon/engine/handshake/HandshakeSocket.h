#pragma once
// Blocking reads and writes of exact lengths on a handshake's connected socket,
// all within one deadline, and a way for another thread to end them at once.
// The deadline covers the whole exchange: a peer that answers each message
// just in time still cannot hold the socket longer than the time limit.
//
// The handshake thread calls Read and Write; any thread may call Abort while
// the descriptor is open. The descriptor stays owned by the caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kovrel {

class HandshakeSocket final {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{30000};

    // The deadline is the time limit from now.
    explicit HandshakeSocket(int descriptor, std::chrono::milliseconds time_limit = kTimeLimit);

    // Reads exactly length bytes: ETIMEDOUT when they have not all arrived by
    // the deadline, the end-of-file error when the other end has closed, and
    // ECANCELED after Abort.
    std::error_code Read(std::uint8_t* data, std::size_t length);

    // Writes exactly length bytes, never raising SIGPIPE; errors as for Read.
    std::error_code Write(const std::uint8_t* data, std::size_t length);

    // Shuts the socket down, so a read or write in progress ends now and every
    // later one fails with ECANCELED.
    void Abort();
    bool Aborted() const { return aborted_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Waits until the socket is ready for events or the deadline passes.
    std::error_code Wait(short events);
    // The error of a failed call: ECANCELED once aborted.
    std::error_code Failure(const std::error_code& error) const;

    const int descriptor_;
    const Clock::time_point deadline_;
    std::atomic<bool> aborted_{false};
};

}  // namespace kovrel
