#pragma once
// What a TCP worker has queued for one peer, and the memory that takes.
// Small runs of bytes (a Telnet answer, a one-byte packet, its encrypted copy)
// are copied into chunks of the queue's own, so that they cost their bytes
// and not a buffer each; larger buffers are queued as they are, shared with
// other peers' queues. Each buffer counts with its capacity and a fixed
// overhead, so that a mark on memory() bounds what the queue really holds.
//
// Used on the worker's workloop only.

#include <cstddef>
#include <cstdint>
#include <deque>

#include <asio/buffer.hpp>

#include "engine/tcp/SendBuffer.h"

namespace kovrel {

class PeerSendQueue final {
public:
    // Buffers smaller than this are copied into a chunk rather than shared.
    static constexpr size_t kCopyBelow = 2048;
    // A chunk takes further runs while it holds fewer bytes than this.
    static constexpr size_t kChunkSize = 16 * 1024;
    // Memory counted for each buffer besides its capacity: the vector, its
    // shared count, the queue's slot and the allocator's headers.
    static constexpr size_t kBufferOverhead = 128;

    // Queues `buffer`, or a copy of it when it is small.
    void Push(const SendBuffer& buffer);
    // Queues `length` bytes that the caller writes at the returned address
    // before anything else is queued.
    uint8_t* Extend(size_t length);

    // Fills `out` with the front buffers, at most `max`, for one gathered
    // write; they stay queued, unchanged, until Written.
    size_t Gather(asio::const_buffer* out, size_t max);
    // The gathered write is complete: drops the buffers it took.
    void Written();
    // Drops everything; not while a write is under way.
    void Clear();

    bool Writing() const { return in_flight_ != 0; }
    bool Empty() const { return entries_.empty(); }
    size_t Buffers() const { return entries_.size(); }
    uint64_t Bytes() const { return bytes_; }
    // Bytes of memory the queued buffers take, counted as described above.
    uint64_t Memory() const { return memory_; }

private:
    struct Entry {
        SendBuffer buffer;
        size_t charged;  // its part of memory_
    };

    void Append(SendBuffer buffer);

    std::deque<Entry> entries_;
    // The back entry while it is a chunk of our own that no write has taken.
    std::vector<uint8_t>* open_chunk_ = nullptr;
    size_t in_flight_ = 0;  // front entries of the write under way
    uint64_t bytes_ = 0;
    uint64_t memory_ = 0;
};

}  // namespace kovrel
