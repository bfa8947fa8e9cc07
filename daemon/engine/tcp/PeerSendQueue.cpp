/*
 * Push either copies a small buffer into the open chunk through Extend, or closes that chunk and
 * appends the buffer as shared. bytes_ and memory_ are the sums over the entries; each entry's
 * charge is kept so that it can be taken off again. Gather marks the front entries as in flight,
 * and Written drops exactly those.
 */
#include "engine/tcp/PeerSendQueue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace kovrel {
namespace {

// The charge uses capacity, not size: a chunk reserved at 2048 that holds 5 bytes counts 2048 +
// 128 = 2176.
size_t charge(const std::vector<uint8_t>& buffer) {
    return buffer.capacity() + PeerSendQueue::kBufferOverhead;
}

}  // namespace

void PeerSendQueue::Push(const SendBuffer& buffer) {
    const size_t size = buffer->size();
    // An empty buffer queues nothing, not even an entry.
    if (size == 0) return;
    if (size < kCopyBelow) {
        std::memcpy(Extend(size), buffer->data(), size);
        return;
    }
    // The open chunk is closed first so that a later small run goes after this buffer and is not
    // copied into a chunk in front of it.
    open_chunk_ = nullptr;
    Append(buffer);
}

uint8_t* PeerSendQueue::Extend(size_t length) {
    std::vector<uint8_t>* chunk = open_chunk_;
    // A chunk keeps taking runs while the sum fits within max(capacity, 16 KiB): a chunk of
    // capacity 16384 holding 16000 bytes sends a run of 500 to a new chunk.
    if (chunk == nullptr || chunk->size() + length > std::max(chunk->capacity(), kChunkSize)) {
        auto made = std::make_shared<std::vector<uint8_t>>();
        // At least kCopyBelow is reserved, so several small runs fit before the vector
        // reallocates.
        made->reserve(std::max(length, kCopyBelow));
        chunk = made.get();
        Append(std::move(made));
        open_chunk_ = chunk;
    }
    Entry& back = entries_.back();
    const size_t used = chunk->size();
    chunk->resize(used + length);
    // resize may have grown the capacity, so the entry's old charge is replaced by the new one
    // rather than added to.
    memory_ = memory_ - back.charged + charge(*chunk);
    back.charged = charge(*chunk);
    bytes_ += length;
    return chunk->data() + used;
}

void PeerSendQueue::Append(SendBuffer buffer) {
    const size_t charged = charge(*buffer);
    bytes_ += buffer->size();
    memory_ += charged;
    entries_.push_back(Entry{std::move(buffer), charged});
}

size_t PeerSendQueue::Gather(asio::const_buffer* out, size_t max) {
    // When only some of the entries are gathered, the back entry is not being written, so the open
    // chunk stays usable.
    const size_t count = std::min(max, entries_.size());
    for (size_t i = 0; i < count; ++i) out[i] = asio::buffer(*entries_[i].buffer);
    // A chunk being written must not move: later runs go to a new one.
    if (count == entries_.size()) open_chunk_ = nullptr;
    in_flight_ = count;
    return count;
}

void PeerSendQueue::Written() {
    // Only the gathered front entries are dropped; those pushed during the write stay, because
    // Push appends only at the back.
    for (size_t i = 0; i < in_flight_; ++i) {
        bytes_ -= entries_.front().buffer->size();
        memory_ -= entries_.front().charged;
        entries_.pop_front();
    }
    in_flight_ = 0;
}

void PeerSendQueue::Clear() {
    entries_.clear();
    open_chunk_ = nullptr;
    in_flight_ = 0;
    bytes_ = 0;
    memory_ = 0;
}

}  // namespace kovrel
