#include "engine/worker/SerialWriteQueue.h"

#include <algorithm>
#include <cstring>

namespace kovrel {
namespace {

// Bytes queued this close together share one mark, so a burst of small
// datagrams does not make one mark each.
constexpr std::chrono::milliseconds kMarkGrain(1);

}  // namespace

bool SerialWriteQueue::Push(const uint8_t* data, size_t length, Clock::time_point now, size_t limit) {
    if (size() > limit || length > limit - size()) return false;
    if (length == 0) return true;
    Grow(size() + length);
    const size_t capacity = ring_.size();
    const size_t at = static_cast<size_t>(tail_ % capacity);
    const size_t first = std::min(length, capacity - at);
    std::memcpy(ring_.data() + at, data, first);
    std::memcpy(ring_.data(), data + first, length - first);
    tail_ += length;
    if (marks_begin_ < marks_.size() && now - marks_.back().queued < kMarkGrain) {
        marks_.back().end = tail_;
    } else {
        if (marks_begin_ == marks_.size()) {
            marks_.clear();
            marks_begin_ = 0;
        } else if (marks_begin_ > 0 && marks_.size() == marks_.capacity()) {
            // Reuse the spent room at the front before the vector grows.
            marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(marks_begin_));
            marks_begin_ = 0;
        }
        marks_.push_back(Mark{tail_, now});
    }
    return true;
}

void SerialWriteQueue::PushAction(Action action) {
    actions_.emplace_back(tail_, std::move(action));
}

std::pair<const uint8_t*, size_t> SerialWriteQueue::First() const {
    if (empty()) return {nullptr, 0};
    const size_t at = static_cast<size_t>(head_ % ring_.size());
    return {ring_.data() + at, std::min(size(), ring_.size() - at)};
}

std::pair<const uint8_t*, size_t> SerialWriteQueue::Second() const {
    const size_t first = First().second;
    return {ring_.data(), size() - first};
}

void SerialWriteQueue::Consume(size_t n) {
    head_ += std::min<uint64_t>(n, size());
    DropMarksUpTo(head_);
    // Room beyond the usual bound was lent for a burst of many peers.
    if (empty() && ring_.size() > kLimit) std::vector<uint8_t>().swap(ring_);
}

size_t SerialWriteQueue::DropQueuedBefore(Clock::time_point cutoff) {
    uint64_t until = head_;
    for (size_t i = marks_begin_; i < marks_.size() && marks_[i].queued <= cutoff; ++i) until = marks_[i].end;
    const size_t dropped = static_cast<size_t>(until - head_);
    Consume(dropped);
    return dropped;
}

size_t SerialWriteQueue::Clear() {
    const size_t dropped = size();
    Consume(dropped);
    return dropped;
}

bool SerialWriteQueue::TakeDueAction(Action& action) {
    if (actions_.empty() || actions_.front().first > head_) return false;
    action = std::move(actions_.front().second);
    actions_.pop_front();
    return true;
}

void SerialWriteQueue::Grow(size_t needed) {
    if (needed <= ring_.size()) return;
    size_t capacity = std::max<size_t>(ring_.size(), 64 * 1024);
    while (capacity < needed) capacity *= 2;
    if (needed <= kLimit) capacity = std::min(capacity, kLimit);
    std::vector<uint8_t> bigger(capacity);
    const auto [first, first_size] = First();
    const auto [second, second_size] = Second();
    // The waiting bytes keep their stream positions in the new ring.
    const size_t at = static_cast<size_t>(head_ % capacity);
    const size_t fits = std::min(first_size, capacity - at);
    if (first_size > 0) {
        std::memcpy(bigger.data() + at, first, fits);
        std::memcpy(bigger.data(), first + fits, first_size - fits);
    }
    if (second_size > 0) {
        const size_t second_at = (at + first_size) % capacity;
        const size_t second_fits = std::min(second_size, capacity - second_at);
        std::memcpy(bigger.data() + second_at, second, second_fits);
        std::memcpy(bigger.data(), second + second_fits, second_size - second_fits);
    }
    ring_.swap(bigger);
}

void SerialWriteQueue::DropMarksUpTo(uint64_t position) {
    while (marks_begin_ < marks_.size() && marks_[marks_begin_].end <= position) ++marks_begin_;
}

}  // namespace kovrel
