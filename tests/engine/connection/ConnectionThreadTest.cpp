#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ConnectionFixture.h"
#include "engine/worker/Worker.h"
#include "support/CapturedLog.h"
#include "support/ProcessEntries.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kovrel::testing {
namespace {

// A worker whose statistics throw something that is not a std::exception.
class ThrowingWorker final : public Worker {
public:
    using Worker::Worker;
    void DescribeStatus(pugi::xml_node) override { throw 42; }

protected:
    void Start() override {}
    void Stop() override {}
    void WriteFromSerial(const uint8_t*, size_t) override {}
};

// Opens no port (on demand) and runs a ThrowingWorker.
class ThrowingConnection final : public Connection {
protected:
    OperationResult ConfigureType(const pugi::xml_node&, ConnectionDraft& draft) override {
        draft.params.on_demand = true;
        return OperationResult::Success();
    }
    void DescribeType(pugi::xml_node, SecretForm) const override {}
    std::unique_ptr<Worker> CreateWorker() override { return std::make_unique<ThrowingWorker>(this); }
};

TEST(ConnectionThread, LiveDescriptionIsAnsweredWhateverItsTaskThrows) {
    test::CapturedLog log;
    ThrowingConnection connection;
    ASSERT_TRUE(configure(connection, "<connection port=\"p\"/>").ok);
    ASSERT_TRUE(connection.Start().ok);
    // Without an answer on every path this call would wait for ever.
    for (int round = 0; round < 2; ++round) {
        pugi::xml_document document;
        connection.Describe(document, true);
        const pugi::xml_node stat = document.child("connection").child("stat");
        EXPECT_STREQ(stat.attribute("read").value(), "0") << round;
    }
    EXPECT_EQ(log.Count(kLogErr, "Failed to describe the running connection: unknown exception"), 2u);
    connection.Stop();
}

// A worker whose network side cannot be started: what it throws is given.
class FailingStartWorker final : public Worker {
public:
    FailingStartWorker(Connection* owner, bool std_exception)
        : Worker(owner), std_exception_(std_exception) {}
    void DescribeStatus(pugi::xml_node) override {}

protected:
    void Start() override {
        if (std_exception_) throw std::runtime_error("no network side");
        throw 7;
    }
    void Stop() override {}
    void WriteFromSerial(const uint8_t*, size_t) override {}

private:
    const bool std_exception_;
};

// Opens its virtual port at start and runs a FailingStartWorker.
class FailingStartConnection final : public Connection {
public:
    explicit FailingStartConnection(bool std_exception) : std_exception_(std_exception) {}

protected:
    OperationResult ConfigureType(const pugi::xml_node&, ConnectionDraft&) override {
        return OperationResult::Success();
    }
    void DescribeType(pugi::xml_node, SecretForm) const override {}
    std::unique_ptr<Worker> CreateWorker() override {
        return std::make_unique<FailingStartWorker>(this, std_exception_);
    }

private:
    const bool std_exception_;
};

struct FirstTaskFault {
    const char* name;
    bool std_exception;
    const char* reason;
    // The log line of the start's failure throws, as one that runs out of memory would.
    bool failure_line_throws = false;
};

void PrintTo(const FirstTaskFault& fault, std::ostream* out) {
    *out << fault.name;
}

class ConnectionFirstTask : public ::testing::TestWithParam<FirstTaskFault> {};

TEST_P(ConnectionFirstTask, AStartThatCannotPutItsSidesToUseFailsAndLeavesNothingBehind) {
    test::CapturedLog log;
    test::TempDir dir;
    const std::string path = dir / "port";
    FailingStartConnection connection(GetParam().std_exception);
    ASSERT_TRUE(configure(connection, fmt::format(R"(<connection port="{}" virtual="true"/>)", path)).ok);
    // ThreadSanitizer starts a helper thread of its own with the first thread:
    // one started and joined here puts it in the count before.
    std::thread([] {}).join();
    const size_t descriptors = test::open_descriptors();
    const size_t threads = test::threads();
    for (int round = 0; round < 3; ++round) {
        if (GetParam().failure_line_throws) log.FailNextLine("Failed to start");
        const OperationResult result = connection.Start();
        EXPECT_FALSE(result.ok) << round;
        EXPECT_EQ(result.message, GetParam().reason) << round;
        EXPECT_FALSE(connection.IsRunning()) << round;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the link outlived a failed start, round " << round;
        EXPECT_EQ(test::open_descriptors(), descriptors) << round;
        EXPECT_EQ(test::threads(), threads) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectionFirstTask,
    ::testing::Values(FirstTaskFault{"std_exception", true, "cannot start: no network side"},
                      FirstTaskFault{"anything_else", false, "cannot start: unknown exception"},
                      FirstTaskFault{"failure_handling_throws", true,
                                     "cannot start: the test failed this log line", true}),
    [](const ::testing::TestParamInfo<FirstTaskFault>& param_info) {
        return std::string(param_info.param.name);
    });

// Where a worker's first task waits, as a worker busy with a long task would;
// it opens by itself after a while, so that a failing test still ends.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        open_ = true;
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class BusyWorker final : public Worker {
public:
    BusyWorker(Connection* owner, Gate& gate) : Worker(owner), gate_(gate) {}
    void DescribeStatus(pugi::xml_node) override {}

protected:
    // Busy after the first task, which a start waits for.
    void Start() override {
        asio::post(workloop, [this] { gate_.Wait(); });
    }
    void Stop() override {}
    void WriteFromSerial(const uint8_t*, size_t) override {}

private:
    Gate& gate_;
};

// Opens no port (on demand) and runs a BusyWorker.
class BusyConnection final : public Connection {
public:
    ~BusyConnection() override {
        gate.Open();
        StopBeforeDestruction();
    }
    Gate gate;

protected:
    OperationResult ConfigureType(const pugi::xml_node&, ConnectionDraft& draft) override {
        draft.params.on_demand = true;
        return OperationResult::Success();
    }
    void DescribeType(pugi::xml_node, SecretForm) const override {}
    std::unique_ptr<Worker> CreateWorker() override { return std::make_unique<BusyWorker>(this, gate); }
};

TEST(ConnectionThread, ABusyThreadCostsADescriptionItsLivePartButNeverHoldsItUp) {
    test::CapturedLog log;
    BusyConnection connection;
    ASSERT_TRUE(configure(connection, R"(<connection port="p"><serial baudrate="19200"/></connection>)").ok);
    ASSERT_TRUE(connection.Start().ok);
    ASSERT_TRUE(connection.gate.WaitEntered());
    for (int round = 0; round < 3; ++round) {
        pugi::xml_document document;
        connection.Describe(document, true);
        EXPECT_FALSE(connection.gate.IsOpen())
            << "the description waited for the busy thread, round " << round;
        const pugi::xml_node element = document.child("connection");
        EXPECT_STREQ(element.attribute("started").value(), "true");
        EXPECT_STREQ(element.child("serial").attribute("baudrate").value(), "19200");
        EXPECT_FALSE(element.child("stat"));
    }
    // One line per stall: while the first question is unanswered nobody asks, or waits, again.
    EXPECT_EQ(log.Count(kLogWarning, "The connection's thread did not answer within 500 ms"), 1u);

    connection.gate.Open();
    // The late answer went into a document of its own; the next description has its live part.
    EXPECT_TRUE(test::wait_until([&] {
        pugi::xml_document document;
        connection.Describe(document, true);
        return static_cast<bool>(document.child("connection").child("stat"));
    }));
    connection.Stop();
    EXPECT_FALSE(connection.IsRunning());
}

TEST(ConnectionThread, StartingARunningConnectionDoesNothingAndDestroyingItStopsItFirst) {
    test::CapturedLog log;
    test::TempDir dir;
    const std::string path = dir / "port";
    auto connection = make_connection("udp");
    ASSERT_TRUE(configure(*connection,
                          fmt::format(R"(<connection port="{}" virtual="true"><udp/></connection>)", path))
                    .ok);
    ASSERT_TRUE(connection->Start().ok);
    ASSERT_TRUE(test::wait_until([&] { return access(path.c_str(), F_OK) == 0; }));

    const OperationResult again = connection->Start();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "");
    EXPECT_EQ(log.Count(kLogDebug, "Starting thread"), 1u);
    EXPECT_TRUE(connection->IsRunning());

    // Destroyed while its thread runs: stopped and joined, not std::terminate.
    connection.reset();
    EXPECT_EQ(log.Count(kLogNotice, "Stopped connection"), 1u);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the worker's link outlived the connection";
}

}  // namespace
}  // namespace kovrel::testing
