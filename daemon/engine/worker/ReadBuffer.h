#pragma once
// Serial bytes read and not yet handed to the network, oldest first. Reads
// land directly in it; flushes take bytes from the front. Its storage is
// reused, so a steady stream allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kovrel {

// Leaves new bytes uninitialised: room that no read has reached yet is never
// touched, so an idle connection's large read buffer costs no memory.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

class ReadBuffer {
public:
    // Room for `n` more bytes at the end. Moves or reallocates the waiting
    // bytes, so it may only be called while no read into the buffer is pending.
    uint8_t* Prepare(size_t n);
    // Takes `n` bytes written into the prepared room.
    void Commit(size_t n) { end_ += n; }
    // Drops `n` bytes from the front; never moves the rest.
    void Consume(size_t n);

    const uint8_t* data() const { return storage_.data() + begin_; }
    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    size_t capacity() const { return storage_.size(); }

private:
    std::vector<uint8_t, UninitialisedAllocator<uint8_t>> storage_;
    size_t begin_ = 0;  // first waiting byte
    size_t end_ = 0;    // one past the last waiting byte
};

}  // namespace kovrel
