// A peer's send queue: order, the memory it counts against what it holds,
// and chunks that never move under a write.

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tcp/PeerSendQueue.h"

namespace kovrel {
namespace {

SendBuffer buffer_of(const std::string& text) {
    return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

// Takes everything out of the queue, one gathered write at a time, as a socket would.
std::string drain(PeerSendQueue& queue) {
    std::string out;
    while (!queue.Empty()) {
        std::array<asio::const_buffer, 16> gather{};
        const size_t count = queue.Gather(gather.data(), gather.size());
        for (size_t i = 0; i < count; ++i)
            out.append(static_cast<const char*>(gather[i].data()), gather[i].size());
        queue.Written();
    }
    return out;
}

TEST(PeerSendQueue, TinyRunsShareChunksAndCountNearTheirBytes) {
    PeerSendQueue queue;
    const SendBuffer one = buffer_of("x");
    constexpr size_t kRuns = 300000;
    for (size_t n = 0; n < kRuns; ++n) {
        if (n % 2) {
            queue.Push(one);
        } else {
            *queue.Extend(1) = 'x';
        }
    }
    EXPECT_EQ(queue.Bytes(), kRuns);
    EXPECT_LE(queue.Buffers(), kRuns / PeerSendQueue::kChunkSize + 1);
    // Never less than what the buffers really hold, nor much more than their bytes.
    EXPECT_GE(queue.Memory(), queue.Bytes() + queue.Buffers() * PeerSendQueue::kBufferOverhead);
    EXPECT_LE(queue.Memory(), 2 * queue.Bytes() + queue.Buffers() * PeerSendQueue::kBufferOverhead);
    EXPECT_EQ(drain(queue), std::string(kRuns, 'x'));
    EXPECT_EQ(queue.Memory(), 0u);
}

TEST(PeerSendQueue, ALargeBufferIsSharedAndCountedWithItsCapacity) {
    PeerSendQueue queue;
    auto large = std::make_shared<std::vector<uint8_t>>(PeerSendQueue::kCopyBelow, 'L');
    large->reserve(4 * PeerSendQueue::kCopyBelow);
    queue.Push(large);
    std::array<asio::const_buffer, 16> gather{};
    ASSERT_EQ(queue.Gather(gather.data(), gather.size()), 1u);
    EXPECT_EQ(gather[0].data(), large->data()) << "not copied";
    EXPECT_EQ(queue.Memory(), large->capacity() + PeerSendQueue::kBufferOverhead);
    queue.Written();
    EXPECT_TRUE(queue.Empty());
}

TEST(PeerSendQueue, KeepsOrderAndNeverMovesBytesUnderAWrite) {
    PeerSendQueue queue;
    std::string expected;
    const auto extend = [&](const std::string& text) {
        std::memcpy(queue.Extend(text.size()), text.data(), text.size());
        expected += text;
    };
    const auto push = [&](const std::string& text) {
        queue.Push(buffer_of(text));
        expected += text;
    };
    extend("ab");
    push("cd");
    std::array<asio::const_buffer, 16> gather{};
    const size_t count = queue.Gather(gather.data(), gather.size());
    const void* written = gather[0].data();
    // Runs queued during the write go behind it without moving what it takes.
    for (int n = 0; n < 5000; ++n) extend("ef");
    push(std::string(PeerSendQueue::kCopyBelow, 'G'));
    extend("hi");
    EXPECT_EQ(gather[0].data(), written);
    EXPECT_EQ(std::string(static_cast<const char*>(gather[0].data()), gather[0].size()), "abcd");
    std::string out(static_cast<const char*>(gather[0].data()), gather[0].size());
    ASSERT_EQ(count, 1u);
    queue.Written();
    EXPECT_EQ(out + drain(queue), expected);
}

}  // namespace
}  // namespace kovrel
