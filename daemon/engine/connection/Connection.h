#pragma once
// One connection: its name, its parameter record and the two directions of its
// `connection` element.
//
// Threads: Configure, Describe, Start and Stop run on the main thread. A
// running connection has a thread of its own that runs its worker's event
// loop; updates and the live part of a description are tasks posted to that
// loop. The main thread waits for the live parts only for a short while per
// request and never again while an earlier one is still unanswered: a busy
// worker costs a description its live part, never the main thread its loop.
// The mutex guards the parameter record only; anything that reads the record
// from another thread takes it for the copy. The name is written once,
// by the first configuration, and read without the lock afterwards. The worker
// pointer and the thread handle change only on the main thread while the
// connection's thread does not exist.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "engine/connection/ConnectionBase.h"
#include "engine/params/ConnectionParams.h"
#include "engine/connection/ConnectionUpdate.h"
#include "engine/params/ElementValues.h"

namespace kovrel {

class Connection : private ConnectionBase {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // A connection that still runs is stopped first, so its thread never
    // outlives the record it reads.
    virtual ~Connection() = 0;

    using ConnectionBase::CheckError;
    using ConnectionBase::Log;
    using ConnectionBase::Name;

    // Reads a `connection` element into the record as one transaction: the
    // first broken rule is the result and nothing is committed. A running
    // worker receives the accepted changes as one task, in order.
    OperationResult Configure(const pugi::xml_node& element);

    // The transaction itself, for a connection that runs or not; on success
    // `updates` holds what a running worker must do, in order.
    OperationResult Configure(const pugi::xml_node& element, bool running, std::vector<UpdateKind>& updates);

    // How long a request waits for the live parts from the connections' threads.
    static constexpr std::chrono::milliseconds kLiveAnswerLimit{500};
    // How long a start waits for its thread to put the port and the network side to use.
    static constexpr std::chrono::milliseconds kFirstTaskLimit{5000};

    // Appends this connection's `connection` element to the parent; for a
    // running connection, with the device's actual settings and, when asked
    // for, the statistics, produced on the connection's thread. A thread that
    // does not answer by `deadline` leaves the record alone (logged once per
    // stall). A request about several connections asks each (AskLive) before
    // it describes any, so that all of them share one deadline.
    void Describe(pugi::xml_node parent, bool with_stats, SecretForm form,
                  std::chrono::steady_clock::time_point deadline);
    // The same for one connection, asked now and waited for up to kLiveAnswerLimit.
    void Describe(pugi::xml_node parent, bool with_stats, SecretForm form = SecretForm::full);

    // Asks a running connection's thread for the live part of its next
    // description, unless it has still not answered the last question.
    void AskLive(bool with_stats);

    // The record only, as the main thread holds it, with `started` as given:
    // asks nothing of the connection's thread. Returns the element.
    pugi::xml_node DescribeRecord(pugi::xml_node parent, SecretForm form, bool started) const;

    // Creates the worker and runs it on a thread of its own. Fails when this
    // type has no worker, its network side can open no socket (a taken port),
    // its serial port cannot be opened (unless it opens on demand, for its
    // first peer), the thread cannot be started or its first task cannot put
    // the port and the network side to use; a running connection is left as
    // it is.
    OperationResult Start();
    // Stops the worker and waits for its thread; nothing happens when it is not running.
    void Stop();

    bool IsRunning() const { return thread_.joinable(); }

    // A copy of the record, taken under the mutex.
    ConnectionParams Params() const;

    // For workers that must hold the lock over more than a copy.
    std::mutex& Mutex() const { return mutex_; }
    const ConnectionParams& ParamsLocked() const { return params_; }

    // Writes `serial` with the five settings into the parent and returns it.
    static pugi::xml_node DescribeSerial(pugi::xml_node parent, const SerialSettings& serial);

    // Turns a member function of a worker class into an update. The worker of a
    // running connection always has the class its parameters imply, since the
    // Telnet flag cannot change while it runs.
    template <typename WorkerClass>
    static ConnectionUpdate make_update(void (WorkerClass::*operation)()) {
        return [operation](Worker* worker) { (static_cast<WorkerClass*>(worker)->*operation)(); };
    }

protected:
    Connection();

    // Stop for destructors: a type whose worker uses its members calls it
    // before they go.
    void StopBeforeDestruction() noexcept;

    // Reads the mode element of this type (and refuses those of the others).
    virtual OperationResult ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) = 0;

    // Writes the mode element of this type into `connection`; called under the mutex.
    virtual void DescribeType(pugi::xml_node connection, SecretForm form) const = 0;

    // A new worker for this connection, or null when this type has none yet.
    virtual std::unique_ptr<Worker> CreateWorker() = 0;

    // The worker operation that carries out one kind of update; null for a
    // kind that needs nothing from the worker.
    virtual ConnectionUpdate MakeUpdate(UpdateKind kind) const;

    // Access modes, the local endpoint and the remotes, shared by every type.
    static OperationResult ConfigureEndpoints(const pugi::xml_node& mode, ConnectionDraft& draft);

    // `local` with `port` and, when the family is set, `v6`.
    void DescribeLocal(pugi::xml_node mode) const;
    // One `remote` per remote endpoint, then `access`.
    void DescribeRemotes(pugi::xml_node mode) const;
    void DescribeAccess(pugi::xml_node mode) const;

private:
    struct LiveAnswer;

    static OperationResult ConfigurePackets(const pugi::xml_node& element, ConnectionDraft& draft);
    static OperationResult ConfigureSerial(const pugi::xml_node& element, ConnectionDraft& draft);

    void RunThread();
    void PostUpdates(const std::vector<UpdateKind>& kinds);
    void CollectStats(pugi::xml_node serial, pugi::xml_node connection,
                      std::chrono::steady_clock::time_point deadline);
    // The live part of a description, on the connection's thread.
    static void DescribeLive(Worker& worker, pugi::xml_node serial, pugi::xml_node connection,
                             bool with_stats);

    mutable std::mutex mutex_;
    ConnectionParams params_;
    std::thread thread_;
    std::unique_ptr<Worker> worker_;
    // A live part that did not come back in time; main thread only.
    std::shared_ptr<LiveAnswer> unanswered_;
    // The live part asked for the next description; main thread only.
    std::shared_ptr<LiveAnswer> asked_;
};

}  // namespace kovrel
