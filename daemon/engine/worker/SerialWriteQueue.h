#pragma once
// Network data waiting for the serial device, oldest first, with the time
// each part was queued (so parts a stalled device does not take can be
// dropped) and actions that must wait until the bytes queued before them are
// gone. Bytes live in one ring that grows to the bound and is then reused, so
// a steady stream allocates nothing. Pure bookkeeping: no I/O, no clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace kovrel {

class SerialWriteQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;

    // The most bytes the queue holds unless a caller allows more.
    static constexpr size_t kLimit = 1024 * 1024;

    // Appends `data`, queued at `now`; false (and nothing queued) when the
    // queue would hold more than `limit` bytes.
    bool Push(const uint8_t* data, size_t length, Clock::time_point now, size_t limit = kLimit);
    // Queues `action` behind every byte queued so far.
    void PushAction(Action action);

    // The oldest waiting bytes in at most two pieces (the ring may wrap); the
    // second is empty when the first holds everything.
    std::pair<const uint8_t*, size_t> First() const;
    std::pair<const uint8_t*, size_t> Second() const;
    // Removes `n` bytes from the front (the device took them).
    void Consume(size_t n);
    // Removes every byte queued at or before `cutoff`; returns how many.
    size_t DropQueuedBefore(Clock::time_point cutoff);
    // Removes every byte; the actions become due. Returns the number of bytes.
    size_t Clear();

    // The next action whose bytes are all gone, if any, taken off the queue.
    bool TakeDueAction(Action& action);
    // The waiting bytes that may go to the device before the next action runs.
    size_t BytesBeforeNextAction() const {
        return actions_.empty() ? size() : static_cast<size_t>(actions_.front().first - head_);
    }
    // When the oldest waiting byte was queued; only while some are waiting.
    Clock::time_point OldestQueued() const { return marks_[marks_begin_].queued; }

    size_t size() const { return static_cast<size_t>(tail_ - head_); }
    bool empty() const { return tail_ == head_; }
    size_t ActionCount() const { return actions_.size(); }

private:
    // Bytes queued at one time: they end at `end` (a position in the stream).
    struct Mark {
        uint64_t end;
        Clock::time_point queued;
    };

    void Grow(size_t needed);
    void DropMarksUpTo(uint64_t position);

    std::vector<uint8_t> ring_;  // grows by doubling; given back when empty only above kLimit
    // Stream positions: every byte ever queued has one; the ring holds
    // [head_, tail_) at index position % ring_.size().
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    std::vector<Mark> marks_;                           // oldest first, from marks_begin_
    size_t marks_begin_ = 0;                            // marks before it are spent; their room is reused
    std::deque<std::pair<uint64_t, Action>> actions_;   // settings, break, lines, answers
};

}  // namespace kovrel
