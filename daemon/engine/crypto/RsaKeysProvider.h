#pragma once
// A cache of ready RSA key pairs for the peer handshakes.
//
// One key thread (Run) keeps the cache filled; handshake threads of every
// connection call Take. The mutex guards keys_ and stopping_. The key thread
// waits on room_ for a free place and takers wait on ready_ for a key, so a
// notification never wakes a waiter of the other kind. The key thread never
// holds the mutex while it generates a key, and sleeps while the cache is full.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/crypto/RsaKey.h"

namespace kovrel {

class RsaKeysProvider final {
public:
    // Makes one key pair; null for a failed attempt.
    using Generator = std::function<RsaKey()>;

    static constexpr std::chrono::milliseconds kRetryPause{1000};

    // Keeps cache_size keys ready (0 counts as 1, so that takers are served).
    explicit RsaKeysProvider(std::uint64_t cache_size);
    RsaKeysProvider(std::uint64_t cache_size, Generator generator,
                    std::chrono::milliseconds retry_pause = kRetryPause);
    ~RsaKeysProvider();

    RsaKeysProvider(const RsaKeysProvider&) = delete;
    RsaKeysProvider& operator=(const RsaKeysProvider&) = delete;

    // The oldest ready key, waiting while there is none; null once stopping,
    // even with keys cached. The taker owns the key.
    RsaKey Take();
    // The same, but gives up with null once `cancelled` returns true; it is
    // asked at least every kCancelCheck while waiting.
    RsaKey Take(const std::function<bool()>& cancelled);
    static constexpr std::chrono::milliseconds kCancelCheck{50};

    // Ends every wait in Take, stops and joins the key thread and frees the
    // cached keys. Safe to call more than once and from several threads.
    void Stop();

private:
    void Run();
    // One round: waits for room, makes a key and caches it. False once
    // stopping; a failed attempt leaves its reason in `failure`.
    bool FillOne(std::string& failure);
    // Waits for the pause after a failed generation; false once stopping.
    bool PauseAfterFailure();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<RsaKey> keys_;
    bool stopping_ = false;

    const std::uint64_t cache_size_;
    const Generator generator_;
    const std::chrono::milliseconds retry_pause_;
    std::once_flag joined_;
};

}  // namespace kovrel
