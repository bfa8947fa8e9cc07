#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace kovrel::test {

// Runs `loop` on this thread until `condition` holds or `limit` passes;
// returns whether it held.
template <typename Condition>
bool run_until(asio::io_context& loop, Condition condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kovrel::test
