#pragma once
// Host lookups for the client workers. The system's lookup cannot be
// interrupted and may wait for a name server for many seconds, so it runs on
// threads that the whole process shares rather than on one that the worker
// owns and would have to join: a worker that stops never waits for a lookup.
// A result is posted to the worker's loop, or dropped once the worker has
// cancelled its lookups or gone. Only process exit waits, for the lookups
// under way: the system's lookup ends within the limits of /etc/resolv.conf
// (by default 5 s and 2 attempts per name server, for each name it tries).
//
// Threads: Resolve, Cancel and the destructor run on the workloop; lookups run
// on the process's lookup threads (started at the first lookup, joined when
// the process ends), which post their result under the target's mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace kovrel {

class HostLookup final {
public:
    using Results = asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const std::error_code&, const Results&)>;
    // A lookup as the lookup threads run it; replaceable by tests.
    using LookupFunction = Results (*)(const std::string& host, const std::string& service,
                                       std::error_code& error);

    // Lookups under way at once in the process; further ones wait their turn.
    static constexpr size_t kThreads = 4;

    explicit HostLookup(asio::io_context& loop);
    // Drops every result still to come.
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Looks `host` up (empty: no host, which gives the loopback addresses)
    // with `service` as the port: any family, stream sockets, TCP, no flags.
    // `handler` runs on the loop, unless the lookup is cancelled first.
    void Resolve(const std::string& host, const std::string& service, Handler handler);

    // Drops the results of every lookup started so far.
    void Cancel();

    // For tests: the lookup the threads run from now on; null: the system's.
    static void SetLookupFunction(LookupFunction lookup);

private:
    // Where results go: shared with the lookups under way.
    struct Target {
        std::mutex mutex;
        asio::io_context* loop = nullptr;  // null once the owner is gone
        uint64_t generation = 0;           // raised by Cancel
    };

    std::shared_ptr<Target> target_;
};

}  // namespace kovrel
