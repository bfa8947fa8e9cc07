#pragma once
// A lookup function for HostLookup that holds the names beginning with
// "slow" until the test releases them (or a minute has passed, so that a
// failing test still ends), as a name server that does not answer would, and
// then fails them; the other names fail at once. Addresses never come here.
//
// The lookup threads are the process's and call a plain function, so the
// state is the process's too: a fixture calls Reset before its test and
// ReleaseAndWait after it, so that no lookup of one test is still held, or
// counted, in the next.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include "engine/lookup/HostLookup.h"

namespace kovrel::test {

class HeldLookups {
public:
    static HostLookup::Results Lookup(const std::string& host, const std::string&, std::error_code& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.push_back(host);
        ++inside_;
        changed_.notify_all();
        if (host.rfind("slow", 0) == 0)
            changed_.wait_for(lock, std::chrono::minutes(1), [] { return released_; });
        --inside_;
        changed_.notify_all();
        error = asio::error::host_not_found;
        return {};
    }

    // Forgets the names started so far and holds slow names again.
    static void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        started_.clear();
        released_ = false;
    }

    // Waits until `count` lookups have started.
    static bool WaitStarted(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= count; });
    }

    // The names looked up so far, in the order they started.
    static std::vector<std::string> Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    // Lets the held names go, and any that comes later.
    static void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Release, then waits until no lookup is inside the function any more.
    static bool ReleaseAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(30), [] { return inside_ == 0; });
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::vector<std::string> started_;
    static inline size_t inside_ = 0;  // lookups in the function now, held or not
    static inline bool released_ = false;
};

}  // namespace kovrel::test
