#pragma once

#include <chrono>
#include <cstddef>

namespace cli {

// How long the client waits for the daemon and how much of a reply it takes.
struct ReplyLimits {
    std::chrono::milliseconds time;  // the whole exchange, from the connect on
    std::size_t size;                // bytes of the reply, its end tag included
};

// 30 s and 64 MiB. The tests shorten the wait through the environment
// variable KOVREL_TEST_REPLY_TIMEOUT_MS; it can only shorten it.
ReplyLimits reply_limits();

}  // namespace cli
