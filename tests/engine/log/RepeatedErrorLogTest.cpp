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
    // Runs the loop until a line holding `part` was logged at `level`.
    bool WaitFor(const std::string& part, int level = kLogErr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.Count(level, part) == 0 && std::chrono::steady_clock::now() < end)
            loop.run_one_for(std::chrono::milliseconds(10));
        return log.Count(level, part) == 1;
    }
    std::error_code Error(int value) const { return {value, asio::system_category()}; }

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
    EXPECT_TRUE(WaitFor("Failed to send to remote side: Connection refused: repeated 99 times"));
    Fail(5);  // the failures go on: the next period is summarised too
    EXPECT_TRUE(WaitFor("Failed to send to remote side: Connection refused: repeated 5 times"));
    Wait();  // a quiet period ends the stretch
    Fail(1);
    EXPECT_EQ(log.Count(kLogErr, "(asio.system:111) Connection refused"), 2u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 4u);
}

TEST_F(RepeatedErrorLogTest, ANewReasonIsLoggedInFullAtOnceAndEachSummaryNamesItsReason) {
    const std::error_code missing = Error(ENOENT), denied = Error(EACCES);
    for (int i = 0; i < 4; ++i) errors.Report(missing, "Failed to open serial device");
    for (int i = 0; i < 3; ++i) errors.Report(denied, "Failed to open serial device");
    errors.Report(missing, "Failed to open serial device");  // told already this period: counted
    EXPECT_EQ(log.Captured(),
              (std::vector<std::string>{
                  "3 owner: Failed to open serial device: (asio.system:2) No such file or directory",
                  "3 owner: Failed to open serial device: (asio.system:13) Permission denied"}));
    EXPECT_TRUE(WaitFor("Failed to send to remote side: No such file or directory: repeated 4 times"));
    EXPECT_TRUE(WaitFor("Failed to send to remote side: Permission denied: repeated 2 times"));

    // Only one reason goes on: the other's stretch ends, and it is told in full when it comes back.
    errors.Report(denied, "Failed to open serial device");
    EXPECT_TRUE(WaitFor("Failed to send to remote side: Permission denied: repeated 1 times"));
    errors.Report(missing, "Failed to open serial device");
    EXPECT_EQ(log.Count(kLogErr, "(asio.system:2) No such file or directory"), 2u);
    EXPECT_EQ(log.Count(kLogErr, "(asio.system:13) Permission denied"), 1u);
}

TEST_F(RepeatedErrorLogTest, EverNewReasonsStayBounded) {
    // Each reason is told once; past the table's room they are counted together.
    for (int round = 0; round < 3; ++round)
        for (int value = 1; value <= 40; ++value) errors.Report(Error(value), "Failed to send");
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), RepeatedErrorLog::kMaxReasons);
    EXPECT_TRUE(WaitFor("Failed to send to remote side: other reasons: repeated 96 times"));
    EXPECT_TRUE(WaitFor("Failed to send to remote side: Operation not permitted: repeated 2 times"));
}

// Port settings refused by a device that is no terminal: each step fails
// with the same error, and each is told and summarised for itself.
TEST_F(RepeatedErrorLogTest, StepsFailingWithOneErrorAreToldAndSummarisedApart) {
    RepeatedErrorLog settings{loop, owner, "Failed to change the port's settings",
                              std::chrono::milliseconds(50)};
    const std::error_code not_a_terminal = Error(ENOTTY);
    const std::string parity = "Failed to set parity";  // a step's text, matched by content
    for (const unsigned rate : {9600u, 19200u, 38400u}) {
        // One step whatever the rate.
        EXPECT_TRUE(settings.Report(not_a_terminal, "Failed to set baud rate %u", rate));
        EXPECT_TRUE(settings.ReportStep(not_a_terminal, parity));
    }
    EXPECT_EQ(log.Captured(),
              (std::vector<std::string>{
                  "3 owner: Failed to set baud rate 9600: (asio.system:25) Inappropriate ioctl for device",
                  "3 owner: Failed to set parity: (asio.system:25) Inappropriate ioctl for device"}));
    EXPECT_TRUE(
        WaitFor("Failed to change the port's settings: Failed to set baud rate 9600: "
                "Inappropriate ioctl for device: repeated 2 times"));
    EXPECT_TRUE(
        WaitFor("Failed to change the port's settings: Failed to set parity: "
                "Inappropriate ioctl for device: repeated 2 times"));

    // Alone in its summary, a step needs no name: its message tells it.
    settings.ReportStep(not_a_terminal, "Failed to set parity");
    EXPECT_TRUE(
        WaitFor("Failed to change the port's settings: Inappropriate ioctl for device: repeated 1 times"));
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 5u);
}

TEST_F(RepeatedErrorLogTest, AThrownTextIsAReasonOfItsOwn) {
    RepeatedErrorLog retries{loop, owner, "Failed to open serial port again", std::chrono::milliseconds(50)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retries.ReportThrown("putting the port to use failed"), i == 0);
        EXPECT_EQ(retries.ReportThrown("std::bad_alloc"), i == 0);
    }
    EXPECT_EQ(log.Captured(), (std::vector<std::string>{
                                  "3 owner: Failed to open serial port again: putting the port to use failed",
                                  "3 owner: Failed to open serial port again: std::bad_alloc"}));
    EXPECT_TRUE(
        WaitFor("Failed to open serial port again: putting the port to use failed: repeated 2 times"));
    EXPECT_TRUE(WaitFor("Failed to open serial port again: std::bad_alloc: repeated 2 times"));
}

// The summary of reasons past the table's room, whatever the level of those told before them.
TEST_F(RepeatedErrorLogTest, TheOtherReasonsAreSummarisedAtTheMostUrgentLevelTheyCount) {
    struct Case {
        const char* subject;
        int told;                  // the level of the reasons that fill the table
        std::vector<int> counted;  // the levels of those past its room
        int summary;
    };
    const Case cases[] = {
        {"warnings past errors", kLogErr, {kLogWarning, kLogWarning}, kLogWarning},
        {"an error among notices past warnings", kLogWarning, {kLogNotice, kLogErr, kLogNotice}, kLogErr},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.subject);
        RepeatedErrorLog events{loop, owner, each.subject, std::chrono::milliseconds(50)};
        for (size_t i = 0; i < RepeatedErrorLog::kMaxReasons; ++i)
            events.Note(each.told, "told " + std::to_string(i), "told");
        for (size_t i = 0; i < each.counted.size(); ++i)
            EXPECT_FALSE(events.Note(each.counted[i], "past " + std::to_string(i), "past"));
        const std::string summary = std::string(each.subject) + ": other reasons: repeated " +
                                    std::to_string(each.counted.size()) + " times";
        EXPECT_TRUE(WaitFor(summary, each.summary));
        size_t anywhere = 0;
        for (int level = kLogEmerg; level <= kLogVerbose; ++level) anywhere += log.Count(level, summary);
        EXPECT_EQ(anywhere, 1u);
    }
}

TEST_F(RepeatedErrorLogTest, EventsWithoutAnErrorCodeAreLoggedAtTheirLevelAndSummarisedAtIt) {
    EXPECT_TRUE(errors.Note(kLogWarning, "End of file", "Serial port is gone: End of file; again"));
    EXPECT_FALSE(errors.Note(kLogWarning, "End of file", "Serial port is gone: End of file; again"));
    EXPECT_FALSE(errors.Note(kLogWarning, "End of file", "Serial port is gone: End of file; again"));
    // Another reason, and a failure with an error code, are told in full.
    EXPECT_TRUE(errors.Note(kLogWarning, "Hung up", "Serial port is gone: Hung up; again"));
    EXPECT_TRUE(errors.Report(refused, "Failed to send"));
    EXPECT_EQ(log.Captured(), (std::vector<std::string>{"4 owner: Serial port is gone: End of file; again",
                                                        "4 owner: Serial port is gone: Hung up; again",
                                                        "3 owner: Failed to send: (asio.system:111) "
                                                        "Connection refused"}));
    EXPECT_TRUE(WaitFor("Failed to send to remote side: End of file: repeated 2 times", kLogWarning));
    Wait();
    Wait();
    EXPECT_TRUE(errors.Note(kLogWarning, "End of file", "Serial port is gone: End of file; again"));
    EXPECT_EQ(log.Count(kLogWarning, "Serial port is gone: End of file"), 2u);
    EXPECT_EQ(log.Count(kLogErr, "repeated"), 0u);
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
    EXPECT_EQ(log.Count(kLogErr, "Failed to send to remote side: Connection refused: repeated 2 times"), 1u);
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
