#include "engine/lookup/HostLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>

namespace kovrel {
namespace {

std::atomic<HostLookup::LookupFunction> lookup_function{nullptr};

struct Request {
    uint64_t generation = 0;  // the owner's when it was asked for
    std::string host;
    std::string service;
    HostLookup::Handler handler;
};

}  // namespace

struct HostLookup::Owner {
    // Guarded by `mutex`.
    std::mutex mutex;
    asio::io_context* loop = nullptr;  // null once the owner is gone
    uint64_t generation = 0;           // raised by Cancel
    std::deque<Request> waiting;       // not started yet, oldest first
    // Guarded by the queue's mutex.
    size_t running = 0;   // taken by a lookup thread, not yet answered
    bool queued = false;  // in the queue's turn
};

namespace {

using Owner = HostLookup::Owner;

// Whether a result for a lookup asked for at `generation` may still reach its handler.
bool wanted(Owner& owner, uint64_t generation) {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return owner.loop && owner.generation == generation;
}

// Posts the result to the owner's loop, where the handler runs unless the
// owner has cancelled or gone by then. Should the post fail (out of memory),
// an error goes in its place, so that the owner is not left waiting for an
// answer; false when not even that could be posted. Under the owner's mutex,
// with the owner's loop still there.
bool deliver(const std::shared_ptr<Owner>& owner, uint64_t generation, HostLookup::Handler handler,
             const std::error_code& error, HostLookup::Results results) noexcept {
    try {
        asio::post(*owner->loop, [owner, generation, handler, error, results = std::move(results)] {
            if (wanted(*owner, generation)) handler(error, results);
        });
        return true;
    } catch (...) {
        // The error below needs less: the results are freed by now.
    }
    try {
        asio::post(*owner->loop, [owner, generation, handler = std::move(handler)] {
            if (wanted(*owner, generation)) handler(asio::error::no_memory, {});
        });
        return true;
    } catch (...) {
        return false;
    }
}

// The result of the resolver for `host` when `host` is written as an address
// (read as the system's lookup reads it: the older IPv4 forms, IPv6 scope
// ids); false for a host name, and for a service that is not a number, both
// left to the lookup threads. Nothing here asks a name server. The resolver
// takes an interface name as a scope only on a link-local address and only
// for an interface that exists: `::1%lo` or `fe80::1%nosuch` goes to the
// threads as a name, and fails there.
bool resolve_address(const std::string& host, const std::string& service, HostLookup::Results& results) {
    if (host.empty()) return false;
    // The resolver's hints, with lookups of names and services ruled out.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    // The conversion the resolver makes of what it found.
    results = HostLookup::Results::create(found, host, service);
    return true;
}

// The process's lookup threads and the turn of owners they serve. Made at the
// first lookup of a name, after the daemon has forked; joined at exit, after
// any lookup still under way has ended.
class LookupQueue {
public:
    LookupQueue() {
        try {
            for (size_t i = 0; i < HostLookup::kThreads; ++i) threads_.emplace_back([this] { Run(); });
        } catch (...) {
            Join();
            throw;
        }
    }
    ~LookupQueue() { Join(); }
    LookupQueue(const LookupQueue&) = delete;
    LookupQueue& operator=(const LookupQueue&) = delete;

    void Add(const std::shared_ptr<Owner>& owner, Request request) {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            std::lock_guard<std::mutex> owner_lock(owner->mutex);
            request.generation = owner->generation;
            owner->waiting.push_back(std::move(request));
        }
        Offer(owner);
    }

private:
    // Puts the owner at the back of the turn when it has a lookup waiting
    // and room for one more under way. Under the queue's mutex.
    void Offer(const std::shared_ptr<Owner>& owner) {
        if (owner->queued || owner->running >= HostLookup::kPerOwner) return;
        {
            std::lock_guard<std::mutex> owner_lock(owner->mutex);
            if (owner->waiting.empty()) return;
        }
        turn_.push_back(owner);
        owner->queued = true;
        wake_.notify_one();
    }

    // The next owner's oldest waiting lookup; false once the queue stops.
    bool Take(std::shared_ptr<Owner>& owner, Request& request) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !turn_.empty(); });
            if (stopping_) return false;
            owner = std::move(turn_.front());
            turn_.pop_front();
            owner->queued = false;
            {
                std::lock_guard<std::mutex> owner_lock(owner->mutex);
                // Cancelled or gone since it was queued: nothing to start.
                if (owner->waiting.empty()) continue;
                request = std::move(owner->waiting.front());
                owner->waiting.pop_front();
            }
            ++owner->running;
            try {
                Offer(owner);
            } catch (...) {
                // Out of memory: the owner's next lookup gets its turn when this one ends.
            }
            return true;
        }
    }

    // Hands the result over unless its owner cancelled or went meanwhile,
    // and gives the owner's next lookup its turn.
    void Finish(const std::shared_ptr<Owner>& owner, Request& request, const std::error_code& error,
                HostLookup::Results results) {
        std::lock_guard<std::mutex> lock(mutex_);
        --owner->running;
        {
            std::lock_guard<std::mutex> owner_lock(owner->mutex);
            if (owner->loop && owner->generation == request.generation)
                deliver(owner, request.generation, std::move(request.handler), error, std::move(results));
        }
        Offer(owner);
    }

    void Run() noexcept {
        asio::io_context context;
        asio::ip::tcp::resolver resolver(context);
        for (;;) {
            std::shared_ptr<Owner> owner;
            Request request;
            try {
                if (!Take(owner, request)) return;
            } catch (...) {
                continue;  // out of memory while queueing the next turn: try again
            }
            std::error_code error;
            HostLookup::Results results;
            try {
                if (const HostLookup::LookupFunction lookup = lookup_function.load()) {
                    results = lookup(request.host, request.service, error);
                } else {
                    results = resolver.resolve(request.host, request.service, error);
                }
            } catch (...) {
                error = asio::error::no_memory;
            }
            try {
                Finish(owner, request, error, std::move(results));
            } catch (...) {
                // Out of memory while giving the owner's next lookup its turn:
                // it gets one when another of the owner's lookups is asked
                // for or ends.
            }
        }
    }

    void Join() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Owner>> turn_;  // owners with a lookup that may start, in turn
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

LookupQueue& lookup_queue() {
    static LookupQueue queue;
    return queue;
}

}  // namespace

HostLookup::HostLookup(asio::io_context& loop) : owner_(std::make_shared<Owner>()) {
    owner_->loop = &loop;
}

HostLookup::~HostLookup() {
    std::lock_guard<std::mutex> lock(owner_->mutex);
    owner_->loop = nullptr;
    owner_->waiting.clear();
}

void HostLookup::Cancel() {
    std::lock_guard<std::mutex> lock(owner_->mutex);
    ++owner_->generation;
    owner_->waiting.clear();
}

void HostLookup::SetLookupFunction(LookupFunction lookup) {
    lookup_function.store(lookup);
}

void HostLookup::Resolve(const std::string& host, const std::string& service, Handler handler) {
    Results results;
    if (resolve_address(host, service, results)) {
        // Through the loop all the same, so the handler never runs inside Resolve.
        std::lock_guard<std::mutex> lock(owner_->mutex);
        if (!deliver(owner_, owner_->generation, std::move(handler), {}, std::move(results)))
            throw std::bad_alloc();
        return;
    }
    lookup_queue().Add(owner_, Request{0, host, service, std::move(handler)});
}

}  // namespace kovrel
