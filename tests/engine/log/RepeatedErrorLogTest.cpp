#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/log/RepeatedErrorLog.h"
#include "support/CapturedLog.h"

namespace kovrel::test {
namespace {

struct Owner : Loggable {
    const char* Name() const override { return "owner"; }
};

class RepeatedErrorLogTest : public ::testing::Test {
protected:
    void Fail(int times) {
        for (int i = 0; i < times; ++i)
            EXPECT_TRUE(errors.Report(refused, "Failed to send to remote side %s:%d", "10.0.0.1", 9));
    }
    // Runs the loop until a period has surely ended.
    void Wait() { loop.run_for(std::chrono::milliseconds(200)); }
    // Runs the loop until a line holding `part` was logged.
    bool WaitFor(const std::string& part) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.Count(kLogErr, part) == 0 && std::chrono::steady_clock::now() < end)
            loop.run_one_for(std::chrono::milliseconds(10));
        return log.Count(kLogErr, part) == 1;
    }

    CapturedLog log;
    asio::io_context loop;
    Owner owner;
    RepeatedErrorLog errors{loop, owner, "Failed to send to remote side", std::chrono::milliseconds(50)};
    const std::error_code refused{ECONNREFUSED, asio::system_category()};
};

TEST_F(RepeatedErrorLogTest, FirstFailureInFullThenOneSummaryPerPeriod) {
    Fail(100);
    EXPECT_EQ(log.Captured(), std::vector<std::string>{"3 owner: Failed to send to remote side 10.0.0.1:9: "
                                                       "(asio.system:111) Connection refused"});
    EXPECT_TRUE(WaitFor("Failed to send to remote side: repeated 99 times"));
    Fail(5);  // the failures go on: the next period is summarised too
    EXPECT_TRUE(WaitFor("Failed to send to remote side: repeated 5 times"));
    Wait();  // a quiet period ends the stretch
    Fail(1);
    EXPECT_EQ(log.Count(kLogErr, "Connection refused"), 2u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 4u);
}

TEST_F(RepeatedErrorLogTest, EventsWithoutAnErrorCodeAreLoggedAtTheirLevelAndSummarisedAlike) {
    EXPECT_TRUE(errors.Note(kLogWarning, "Serial port is gone: End of file"));
    EXPECT_FALSE(errors.Note(kLogWarning, "Serial port is gone: End of file"));
    EXPECT_TRUE(errors.Report(refused, "Failed to send"));  // a failure, counted in the same period
    EXPECT_EQ(log.Captured(), std::vector<std::string>{"4 owner: Serial port is gone: End of file"});
    EXPECT_TRUE(WaitFor("Failed to send to remote side: repeated 2 times"));
    Wait();
    EXPECT_TRUE(errors.Note(kLogWarning, "Serial port is gone: End of file"));
    EXPECT_EQ(log.Count(kLogWarning, "Serial port is gone"), 2u);
}

TEST_F(RepeatedErrorLogTest, SuccessAndCancellationAreNeitherLoggedNorCounted) {
    EXPECT_FALSE(errors.Report(std::error_code(), "x"));
    EXPECT_TRUE(errors.Report(asio::error::operation_aborted, "x"));
    Fail(1);
    EXPECT_TRUE(errors.Report(asio::error::operation_aborted, "x"));
    Wait();
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 1u);
}

TEST_F(RepeatedErrorLogTest, FlushSummarisesAtOnce) {
    Fail(3);
    errors.Flush();
    EXPECT_EQ(log.Count(kLogErr, "Failed to send to remote side: repeated 2 times"), 1u);
    Wait();
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 2u);
}

// A port closed while its loop runs takes its logs with it, maybe in the
// same round of the loop as the end of their period.
TEST_F(RepeatedErrorLogTest, APeriodEndQueuedWhenTheLogGoesLeavesItAlone) {
    auto going = std::make_unique<RepeatedErrorLog>(loop, owner, "Cannot get signal lines",
                                                    std::chrono::milliseconds(1));
    going->Report(refused, "Cannot get signal lines");
    going->Report(refused, "Cannot get signal lines");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop has not looked at the expired timer yet: its next look queues
    // the period's end behind this destruction, which cannot cancel it then.
    asio::post(loop, [&] { going.reset(); });
    loop.run();
    EXPECT_EQ(going, nullptr);
    EXPECT_EQ(log.Count(kLogErr, "repeated"), 0u);
}

}  // namespace
}  // namespace kovrel::test
