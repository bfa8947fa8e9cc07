// Connection: starting and stopping the worker's thread, and the tasks that
// reach a running worker (updates, the live part of a description).

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "engine/connection/Connection.h"
#include "engine/serial/DeviceSettings.h"
#include "engine/tcp/TcpWorker.h"
#include "engine/tcp/TelnetWorker.h"
#include "engine/tcp/server/RawServerWorker.h"
#include "engine/worker/Worker.h"

namespace kovrel {

OperationResult Connection::Start() {
    if (IsRunning()) return OperationResult::Success();
    Log(kLogDebug, "Starting thread");
    std::unique_ptr<Worker> worker;
    std::string refusal;
    try {
        // The worker's event loop takes descriptors of its own, which may have run out.
        worker = CreateWorker();
        // A connection that could never hear from its network, or whose
        // port cannot be opened, fails here rather than running without it.
        if (worker) refusal = worker->OpenNetwork();
        if (worker && refusal.empty()) refusal = worker->OpenPortBeforeRun();
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to create the worker: %s", e.what());
        return OperationResult::Failure(fmt::format("cannot start: {}", e.what()));
    }
    if (!worker) return OperationResult::Failure("this connection type cannot be started yet");
    if (!refusal.empty()) return OperationResult::Failure(refusal);
    worker_ = std::move(worker);
    // Posted before the thread exists, so that it is the first task even when
    // a stop follows at once.
    auto first_task = std::make_shared<std::promise<std::string>>();
    std::future<std::string> ran = first_task->get_future();
    asio::post(worker_->workloop, [worker = worker_.get(), first_task] {
        try {
            first_task->set_value(worker->Run());
        } catch (...) {
            // Out of memory while telling why: the start fails all the same.
            first_task->set_exception(std::current_exception());
        }
    });
    try {
        thread_ = std::thread(&Connection::RunThread, this);
    } catch (const std::exception& e) {
        worker_.reset();
        Log(kLogErr, "Failed to start thread: %s", e.what());
        return OperationResult::Failure(fmt::format("cannot start the connection's thread: {}", e.what()));
    }
    // A port or network side that could not be put to use fails the start as
    // a failed open does, and nothing of the run stays (link, descriptors,
    // thread). The first task only starts things, so it ends at once; a
    // thread that does not get to it in time is left running.
    if (ran.wait_for(kFirstTaskLimit) != std::future_status::ready) {
        Log(kLogWarning, "The connection's thread did not start within %d ms",
            static_cast<int>(kFirstTaskLimit.count()));
        return OperationResult::Success();
    }
    std::string failure;
    try {
        failure = ran.get();
    } catch (const std::exception& e) {
        failure = fmt::format("cannot start: {}", e.what());
    }
    if (failure.empty()) return OperationResult::Success();
    Stop();
    return OperationResult::Failure(failure);
}

void Connection::RunThread() {
    auto work = asio::make_work_guard(worker_->workloop);
    // A fault in one handler must not end the thread or the daemon: it is
    // logged and the loop goes on.
    for (;;) {
        try {
            worker_->workloop.run();
            return;
        } catch (const std::exception& e) {
            Log(kLogErr, "Unexpected error: %s", e.what());
        } catch (...) {
            Log(kLogErr, "Unexpected error: %s", "unknown exception");
        }
    }
}

void Connection::Stop() {
    if (!IsRunning()) return;
    Log(kLogNotice, "Stopping connection");
    asio::post(worker_->workloop, [worker = worker_.get()] { worker->StopWorkloop(); });
    Log(kLogInfo, "Waiting for working thread");
    thread_.join();
    worker_.reset();
    // An answer that never came, or was never collected, belonged to this run.
    unanswered_.reset();
    asked_.reset();
    Log(kLogNotice, "Stopped connection");
}

ConnectionUpdate Connection::MakeUpdate(UpdateKind kind) const {
    switch (kind) {
        case UpdateKind::ResetPauseTimer:
            return make_update(&Worker::ResetPauseTimer);
        case UpdateKind::ResetWaitTimer:
            return make_update(&Worker::ResetWaitTimer);
        case UpdateKind::UpdateSerialSettings:
            return make_update(&Worker::UpdateSerialSettings);
        case UpdateKind::RestartPolling:
            return make_update(&TelnetWorker::RestartPolling);
        case UpdateKind::UpdateReconnect:
            return make_update(&TcpWorker::UpdateReconnect);
        case UpdateKind::ApplySocketOptions:
            return make_update(&TcpWorker::ApplySocketOptions);
        case UpdateKind::EnforceMaxClients:
            return make_update(&RawServerWorker::EnforceMaxClients);
        default:
            return nullptr;
    }
}

void Connection::PostUpdates(const std::vector<UpdateKind>& kinds) {
    std::vector<ConnectionUpdate> updates;
    for (UpdateKind kind : kinds) {
        if (ConnectionUpdate update = MakeUpdate(kind)) updates.push_back(std::move(update));
    }
    if (updates.empty()) return;
    asio::post(worker_->workloop, [worker = worker_.get(), updates = std::move(updates)] {
        for (const ConnectionUpdate& update : updates) update(worker);
    });
}

// The live part of one description: written on the connection's thread into
// a document of its own, which the main thread copies only once it is told the
// part is complete. Shared, so that an answer that comes too late has somewhere
// to go.
struct Connection::LiveAnswer {
    pugi::xml_document document;
    pugi::xml_node serial = document.append_child("serial");
    pugi::xml_node connection = document.append_child("connection");
    std::promise<void> done;
    std::future<void> finished = done.get_future();
};

void Connection::AskLive(bool with_stats) {
    if (!IsRunning() || asked_) return;
    if (unanswered_) {
        // Still busy with the last one: asking again would only wait again and queue more.
        if (unanswered_->finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        unanswered_.reset();
    }
    auto answer = std::make_shared<LiveAnswer>();
    Worker* worker = worker_.get();
    asio::post(worker->workloop, [this, answer, worker, with_stats] {
        // The promise is kept on every way out, whatever is thrown.
        struct Answer {
            std::promise<void>& promise;
            ~Answer() { promise.set_value(); }
        } answered{answer->done};
        try {
            DescribeLive(*worker, answer->serial, answer->connection, with_stats);
        } catch (const std::exception& e) {
            Log(kLogErr, "Failed to describe the running connection: %s", e.what());
        } catch (...) {
            Log(kLogErr, "Failed to describe the running connection: %s", "unknown exception");
        }
    });
    asked_ = std::move(answer);
}

void Connection::CollectStats(pugi::xml_node serial, pugi::xml_node connection,
                              std::chrono::steady_clock::time_point deadline) {
    const std::shared_ptr<LiveAnswer> answer = std::move(asked_);
    if (!answer) {
        Log(kLogDebug, "Still no answer from the connection's thread: described from the record only");
        return;
    }
    if (answer->finished.wait_until(deadline) != std::future_status::ready) {
        Log(kLogWarning,
            "The connection's thread did not answer within %d ms: described from the record only",
            static_cast<int>(kLiveAnswerLimit.count()));
        unanswered_ = answer;
        return;
    }
    for (const pugi::xml_node& part : answer->serial.children()) serial.append_copy(part);
    for (const pugi::xml_node& part : answer->connection.children()) connection.append_copy(part);
}

void Connection::DescribeLive(Worker& worker, pugi::xml_node serial, pugi::xml_node connection,
                              bool with_stats) {
    if (SerialPort* port = worker.port()) {
        termios settings{};
        if (tcgetattr(port->native_handle(), &settings) == 0)
            DescribeSerial(serial, device_settings(settings));
    }
    if (!with_stats) return;
    pugi::xml_node stat = connection.append_child("stat");
    stat.append_attribute("read").set_value(static_cast<unsigned long long>(worker.bytes_read.load()));
    stat.append_attribute("written").set_value(static_cast<unsigned long long>(worker.bytes_written.load()));
    worker.DescribeStatus(stat);
}

}  // namespace kovrel
