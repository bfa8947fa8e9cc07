// What a retry tells of attempts that throw.

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/worker/PortRetry.h"
#include "support/CapturedLog.h"

namespace kovrel::test {
namespace {

struct Owner : Loggable {
    const char* Name() const override { return "port"; }
};

// Each text thrown is a reason of its own: a new one is told in full, not
// counted as a repeat of the one before.
TEST(PortRetryThrown, EachTextIsToldOnceAndItsRepeatsSummarised) {
    CapturedLog log;
    asio::io_context loop;
    Owner owner;
    const std::vector<std::string> texts{"putting the port to use failed", "no room for the port",
                                         "no room for the port"};
    size_t attempts = 0;
    PortRetry retry{loop, owner, [&]() -> std::optional<PortRetry::Failure> {
                        throw std::runtime_error(texts[std::min(attempts++, texts.size() - 1)]);
                    }};
    retry.AttemptWhenDue();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attempts < texts.size() && std::chrono::steady_clock::now() < end)
        loop.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(attempts, texts.size());
    retry.Cancel();
    retry.Flush();
    EXPECT_EQ(log.TextAtOrBelow(kLogErr),
              "Failed to open serial port again: putting the port to use failed\n"
              "Failed to open serial port again: no room for the port\n"
              "Failed to open serial port again: no room for the port: repeated 1 times\n");
}

}  // namespace
}  // namespace kovrel::test
