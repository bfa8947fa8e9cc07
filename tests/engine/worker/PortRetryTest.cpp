#include <cerrno>
#include <chrono>
#include <optional>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/worker/PortRetry.h"
#include "support/CapturedLog.h"

namespace kovrel::test {
namespace {

struct Owner : Loggable {
    const char* Name() const override { return "port"; }
};

// Attempts asked for by peers that come and go as fast as they like: only
// the first, or one after a pause since the last failure or loss, runs at once.
class PortRetryTest : public ::testing::Test {
protected:
    // Runs the loop until `count` attempts were made (30 s at most).
    bool RunUntilAttempts(int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (attempts < count && std::chrono::steady_clock::now() < end)
            loop.run_one_for(std::chrono::milliseconds(50));
        return attempts == count;
    }

    CapturedLog log;
    asio::io_context loop;
    Owner owner;
    int attempts = 0;
    bool device_there = false;
    PortRetry retry{loop, owner, [this]() -> std::optional<PortRetry::Failure> {
                        ++attempts;
                        if (device_there) return std::nullopt;
                        return PortRetry::Failure{std::error_code(ENOENT, std::system_category()),
                                                  "Failed to open serial device"};
                    }};
};

TEST_F(PortRetryTest, AfterAFailureAskingAgainWaitsForThePause) {
    retry.AttemptWhenDue();
    EXPECT_EQ(attempts, 1);
    for (int peer = 0; peer < 20; ++peer) retry.AttemptWhenDue();
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(retry.Waiting());
    device_there = true;
    EXPECT_TRUE(RunUntilAttempts(2));
    EXPECT_FALSE(retry.Waiting());
    EXPECT_EQ(log.Count(kLogErr, "No such file or directory"), 1u);
}

TEST_F(PortRetryTest, AfterALossAskingWaitsForThePauseToo) {
    device_there = true;
    retry.Lost("End of file");
    retry.AttemptWhenDue();  // a device that goes as soon as it opens is not opened for every peer
    EXPECT_EQ(attempts, 0);
    EXPECT_TRUE(RunUntilAttempts(1));
}

TEST_F(PortRetryTest, ADeviceThatIsThereOpensAtOnceForEveryPeer) {
    device_there = true;
    for (int peer = 1; peer <= 3; ++peer) {
        retry.AttemptWhenDue();
        EXPECT_EQ(attempts, peer);
        retry.Cancel();  // the peer leaves and the port closes
    }
}

TEST_F(PortRetryTest, ACancelEndsTheAttempts) {
    retry.Lost("End of file");
    retry.Cancel();
    loop.run_for(3 * PortRetry::kPause);
    EXPECT_EQ(attempts, 0);
}

}  // namespace
}  // namespace kovrel::test
