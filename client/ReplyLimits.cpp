#include "client/ReplyLimits.h"

#include <cstdlib>

namespace cli {

namespace {

constexpr std::chrono::milliseconds kReplyTime{30000};
constexpr std::size_t kReplySize = 64 * 1024 * 1024;

}  // namespace

ReplyLimits reply_limits() {
    ReplyLimits limits{kReplyTime, kReplySize};
    if (const char* shortened = std::getenv("KOVREL_TEST_REPLY_TIMEOUT_MS")) {
        const long value = std::strtol(shortened, nullptr, 10);
        if (value > 0 && value < kReplyTime.count()) {
            limits.time = std::chrono::milliseconds(value);
        }
    }
    return limits;
}

}  // namespace cli
