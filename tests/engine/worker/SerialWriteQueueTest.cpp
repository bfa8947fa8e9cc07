/*
 * Checks a ring buffer of bytes bound for the serial device, where each push keeps the time it was
 * queued and actions can sit between bytes. Readers see the front as First and Second spans (two
 * when the ring wraps) and remove it with Consume. DropQueuedBefore removes bytes queued at or
 * before a cutoff. An action comes due once every byte pushed ahead of it is consumed, dropped or
 * cleared, and TakeDueAction hands out due actions one at a time.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker/SerialWriteQueue.h"

namespace kovrel::test {
namespace {

using Clock = SerialWriteQueue::Clock;
using std::chrono::milliseconds;

// Byte i is (from + i) * 13 % 251, so passing the count pushed so far as `from` makes all pushes
// one stream. For example, from = 0 gives 0, 13, 26.
std::string pattern(size_t from, size_t count) {
    std::string data(count, '\0');
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((from + i) * 13 % 251);
    return data;
}

bool push(SerialWriteQueue& queue, const std::string& data, Clock::time_point at) {
    return queue.Push(reinterpret_cast<const uint8_t*>(data.data()), data.size(), at);
}

// Takes up to `n` bytes from the front, as the device would.
std::string take(SerialWriteQueue& queue, size_t n) {
    std::string out;
    // Copies from First and then Second, each capped by what is left of n; once n is reached, the
    // cap is 0.
    for (const auto& [data, size] : {queue.First(), queue.Second()})
        out.append(reinterpret_cast<const char*>(data), std::min(size, n - out.size()));
    // Consume runs only after both spans are copied, since they point into the queue.
    queue.Consume(out.size());
    return out;
}

TEST(SerialWriteQueue, KeepsOrderThroughWrapsAndGrowth) {
    // Uneven pushes and takes make the ring wrap at every size it grows through.
    SerialWriteQueue queue;
    const Clock::time_point now = Clock::now();
    std::string pushed, taken;
    for (size_t round = 0; round < 400; ++round) {
        // Push lengths run from 1000 to 9999.
        const std::string data = pattern(pushed.size(), 1000 + round * 37 % 9000);
        ASSERT_TRUE(push(queue, data, now));
        pushed += data;
        // Takes of 7000 to 7399 bytes in two rounds of three remove less than is pushed, so the
        // backlog keeps growing.
        if (round % 3 != 0) taken += take(queue, 7000 + round % 5000);
    }
    taken += take(queue, queue.size());
    EXPECT_EQ(taken, pushed);
    EXPECT_TRUE(queue.empty());
}

TEST(SerialWriteQueue, RefusesWhatDoesNotFitWhole) {
    SerialWriteQueue queue;
    const Clock::time_point now = Clock::now();
    ASSERT_TRUE(push(queue, std::string(SerialWriteQueue::kLimit - 10, 'a'), now));
    // Only 10 bytes of room are left: the 11-byte push is refused whole, and the size shows that
    // nothing of it was kept.
    EXPECT_FALSE(push(queue, std::string(11, 'b'), now));
    EXPECT_EQ(queue.size(), SerialWriteQueue::kLimit - 10);
    EXPECT_TRUE(push(queue, std::string(10, 'c'), now));
    EXPECT_FALSE(push(queue, "d", now));
    take(queue, 100);
    EXPECT_TRUE(push(queue, std::string(100, 'e'), now));
    EXPECT_EQ(queue.size(), SerialWriteQueue::kLimit);
}

TEST(SerialWriteQueue, DropsOnlyWhatWasQueuedByTheCutoff) {
    SerialWriteQueue queue;
    const Clock::time_point start = Clock::now();
    push(queue, "old1", start);
    push(queue, "old2", start + milliseconds(5));
    push(queue, "new", start + milliseconds(20));
    take(queue, 2);  // part of the oldest bytes went to the device
    EXPECT_EQ(queue.OldestQueued(), start);
    // 2 bytes of "old1" remain after the take. "old2", queued at +5, is after the +4 cutoff.
    EXPECT_EQ(queue.DropQueuedBefore(start + milliseconds(4)), 2u);
    // Drops the 4 bytes of "old2"; "new" at +20 stays.
    EXPECT_EQ(queue.DropQueuedBefore(start + milliseconds(10)), 4u);
    EXPECT_EQ(queue.OldestQueued(), start + milliseconds(20));
    EXPECT_EQ(queue.DropQueuedBefore(start + milliseconds(10)), 0u);
    EXPECT_EQ(take(queue, 10), "new");
}

TEST(SerialWriteQueue, ActionsComeDueWhenTheBytesBeforeThemAreGone) {
    SerialWriteQueue queue;
    const Clock::time_point now = Clock::now();
    std::vector<int> ran;
    const auto run_due = [&] {
        SerialWriteQueue::Action action;
        while (queue.TakeDueAction(action)) action();
    };
    push(queue, "abcd", now);
    queue.PushAction([&] { ran.push_back(1); });
    push(queue, "ef", now + milliseconds(50));
    queue.PushAction([&] { ran.push_back(2); });
    // "abcd" stands ahead of action 1.
    EXPECT_EQ(queue.BytesBeforeNextAction(), 4u);
    take(queue, 3);
    run_due();
    EXPECT_TRUE(ran.empty());
    take(queue, 1);
    run_due();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(queue.BytesBeforeNextAction(), 2u);
    // A cutoff equal to the push time of "ef" drops it, which makes action 2 due.
    queue.DropQueuedBefore(now + milliseconds(50));  // dropped bytes count as gone
    run_due();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(queue.ActionCount(), 0u);
}

TEST(SerialWriteQueue, ClearDropsTheBytesAndTheActionsComeDue) {
    SerialWriteQueue queue;
    push(queue, "abc", Clock::now());
    int ran = 0;
    queue.PushAction([&] { ++ran; });
    // Returns the 3 dropped bytes.
    EXPECT_EQ(queue.Clear(), 3u);
    EXPECT_TRUE(queue.empty());
    SerialWriteQueue::Action action;
    ASSERT_TRUE(queue.TakeDueAction(action));
    action();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queue.ActionCount(), 0u);
}

}  // namespace
}  // namespace kovrel::test
