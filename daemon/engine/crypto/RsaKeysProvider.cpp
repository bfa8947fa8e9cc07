#include "engine/crypto/RsaKeysProvider.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "engine/log/Log.h"

namespace kovrel {

namespace {

constexpr const char* kTag = "rsa";

}  // namespace

RsaKeysProvider::RsaKeysProvider(std::uint64_t cache_size) : RsaKeysProvider(cache_size, generate_rsa_key) {}

RsaKeysProvider::RsaKeysProvider(std::uint64_t cache_size, Generator generator,
                                 std::chrono::milliseconds retry_pause)
    : cache_size_(std::max<std::uint64_t>(cache_size, 1)),
      generator_(std::move(generator)),
      retry_pause_(retry_pause) {
    // Started last: Run uses every other member.
    thread_ = std::thread([this] { Run(); });
}

RsaKeysProvider::~RsaKeysProvider() {
    Stop();
}

RsaKey RsaKeysProvider::Take() {
    return Take([] { return false; });
}

RsaKey RsaKeysProvider::Take(const std::function<bool()>& cancelled) {
    RsaKey key;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready_.wait_for(lock, kCancelCheck, [this] { return stopping_ || !keys_.empty(); })) {
            if (cancelled()) return nullptr;
        }
        if (stopping_) return nullptr;
        key = std::move(keys_.front());
        keys_.pop_front();
    }
    room_.notify_one();
    return key;
}

void RsaKeysProvider::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    std::call_once(joined_, [this] {
        if (thread_.joinable()) thread_.join();
    });
    std::deque<RsaKey> cached;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cached.swap(keys_);
    }
}

void RsaKeysProvider::Run() {
    // Nothing may end the thread but a stop: a failure anywhere in a round is
    // logged and the next round follows a pause.
    for (;;) {
        std::string failure;
        try {
            if (!FillOne(failure)) return;
            if (failure.empty()) continue;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        try {
            log_message(kLogErr, kTag, "RSA key generation failed: %s", failure);
            if (!PauseAfterFailure()) return;
        } catch (...) {
            // Not even the pause could be taken: no lock to wait on, so sleep.
            std::this_thread::sleep_for(retry_pause_);
        }
    }
}

bool RsaKeysProvider::FillOne(std::string& failure) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopping_ || keys_.size() < cache_size_; });
        if (stopping_) return false;
    }

    RsaKey key = generator_();
    if (!key) {
        failure = take_openssl_errors();
        return true;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;  // the key is freed on the way out
        keys_.push_back(std::move(key));
    }
    ready_.notify_one();
    return true;
}

bool RsaKeysProvider::PauseAfterFailure() {
    std::unique_lock<std::mutex> lock(mutex_);
    return !room_.wait_for(lock, retry_pause_, [this] { return stopping_; });
}

}  // namespace kovrel
