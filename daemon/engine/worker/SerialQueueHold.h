#pragma once
// Whether stream peers may add to the serial write queue, and their wake-up
// once they may again. The mark, the flag that someone was told to hold back
// and the call that wakes them live together, so that every change, of the
// queue or of the mark, re-checks them: a peer held back is read again as
// soon as the queue is below the mark, whatever brought it there.
//
// Threads: its worker's loop only.

#include <cstddef>
#include <functional>

#include "engine/worker/SerialWriteQueue.h"

namespace kovrel {

class SerialQueueHold {
public:
    // `wake` runs once the queue is below the mark after a caller was told to
    // hold back; `action_mark` bounds the port actions waiting behind data alike.
    SerialQueueHold(const SerialWriteQueue& queue, size_t mark, size_t action_mark,
                    std::function<void()> wake);

    // True while the queue is at its mark: the caller holds back, and is woken
    // once it may go on.
    bool Over();
    size_t mark() const { return mark_; }
    // Moves the mark; those held back are woken at once when the queue is below the new one.
    void SetMark(size_t mark);
    // Wakes those held back once the queue is below the mark; called whenever the queue shrank.
    void Check();

private:
    bool AtMark() const;

    const SerialWriteQueue& queue_;
    size_t mark_;
    const size_t action_mark_;
    std::function<void()> wake_;
    bool told_ = false;  // a caller was told to hold back and has not been woken since
};

}  // namespace kovrel
