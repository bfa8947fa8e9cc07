#include "engine/tcp/client/HostLookup.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace kovrel {
namespace {

std::atomic<HostLookup::LookupFunction> lookup_function{nullptr};

// The process's lookup threads. Made at the first lookup, after the daemon
// has forked; joined at exit, after any lookup still under way has ended.
class LookupThreads {
public:
    LookupThreads() : work_(asio::make_work_guard(context_)) {
        for (size_t i = 0; i < HostLookup::kThreads; ++i) threads_.emplace_back([this] { Run(); });
    }
    ~LookupThreads() {
        // Lookups not started yet are dropped: nobody waits for them any more.
        context_.stop();
        for (std::thread& thread : threads_) thread.join();
    }
    LookupThreads(const LookupThreads&) = delete;
    LookupThreads& operator=(const LookupThreads&) = delete;

    asio::io_context& context() { return context_; }

private:
    void Run() noexcept {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                // A lookup that failed to hand over its result (out of memory): the next one goes on.
            }
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

LookupThreads& lookup_threads() {
    static LookupThreads threads;
    return threads;
}

}  // namespace

HostLookup::HostLookup(asio::io_context& loop) : target_(std::make_shared<Target>()) {
    target_->loop = &loop;
}

HostLookup::~HostLookup() {
    std::lock_guard<std::mutex> lock(target_->mutex);
    target_->loop = nullptr;
}

void HostLookup::Cancel() {
    std::lock_guard<std::mutex> lock(target_->mutex);
    ++target_->generation;
}

void HostLookup::SetLookupFunction(LookupFunction lookup) {
    lookup_function.store(lookup);
}

void HostLookup::Resolve(const std::string& host, const std::string& service, Handler handler) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(target_->mutex);
        generation = target_->generation;
    }
    LookupThreads& threads = lookup_threads();
    asio::post(threads.context(), [&threads, target = target_, generation, host, service,
                                   handler = std::move(handler)]() mutable {
        std::error_code error;
        Results results;
        if (const LookupFunction lookup = lookup_function.load()) {
            results = lookup(host, service, error);
        } else {
            asio::ip::tcp::resolver resolver(threads.context());
            results = resolver.resolve(host, service, error);
        }
        std::lock_guard<std::mutex> lock(target->mutex);
        if (!target->loop || target->generation != generation) return;
        asio::post(*target->loop, [handler = std::move(handler), error, results = std::move(results)] {
            handler(error, results);
        });
    });
}

}  // namespace kovrel
