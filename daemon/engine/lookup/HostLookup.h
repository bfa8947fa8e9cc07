#pragma once
// Host lookups for every worker (TCP clients and UDP remotes). A host written
// as an address needs no name server: Resolve reads it at once, as the
// system's lookup would, so it never waits behind host names. The system's
// lookup of a name cannot be interrupted and may wait for a name server for
// many seconds, so it runs on threads that the whole process shares rather
// than on one that the worker owns and would have to join: a worker that stops
// never waits for a lookup. Every result, an address's too, is posted to the
// worker's loop and reaches its handler there unless the worker has cancelled
// its lookups or gone by then. Lookups cancelled before they start never run.
// Each owner has at most kPerOwner lookups under way and the threads serve
// owners in turn, so one owner with many slow names cannot hold back the
// others. Only process exit waits, for the lookups under way: the system's
// lookup ends within the limits of /etc/resolv.conf (by default 5 s and 2
// attempts per name server, for each name it tries).
//
// Threads: Resolve, Cancel, the destructor and the handlers run on the
// owner's loop; lookups run on the process's lookup threads (started at the
// first lookup of a name, joined when the process ends). The queue's mutex
// guards the turn of owners and each owner's count under way; the owner's
// mutex guards its waiting lookups, its loop and its generation (taken after
// the queue's, never before).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace kovrel {

class HostLookup final {
public:
    // The addresses found; a UDP owner takes the address and port of each.
    using Results = asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const std::error_code&, const Results&)>;
    // A lookup of a name as the lookup threads run it; replaceable by tests.
    using LookupFunction = Results (*)(const std::string& host, const std::string& service,
                                       std::error_code& error);

    // Lookups under way at once in the process; further ones wait their turn.
    static constexpr size_t kThreads = 4;
    // Lookups of one owner under way at once; its others wait behind other owners'.
    static constexpr size_t kPerOwner = 2;

    explicit HostLookup(asio::io_context& loop);
    // Drops every lookup still waiting and every result still to come.
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Looks `host` up (empty: no host, which gives the loopback addresses)
    // with `service` as the port: any family, stream sockets, TCP, no flags.
    // `handler` runs on the loop, never inside this call, unless the lookups
    // are cancelled before it runs. Throws when the lookup cannot be started
    // (no lookup thread, no memory).
    void Resolve(const std::string& host, const std::string& service, Handler handler);

    // Drops the lookups not started yet and every result whose handler has not run.
    void Cancel();

    // For tests: the lookup the threads run from now on; null: the system's.
    static void SetLookupFunction(LookupFunction lookup);

    // Shared with the lookup threads; defined with them.
    struct Owner;

private:
    std::shared_ptr<Owner> owner_;
};

}  // namespace kovrel
