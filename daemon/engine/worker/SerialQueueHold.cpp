#include "engine/worker/SerialQueueHold.h"

#include <utility>

namespace kovrel {

SerialQueueHold::SerialQueueHold(const SerialWriteQueue& queue, size_t mark, size_t action_mark,
                                 std::function<void()> wake)
    : queue_(queue), mark_(mark), action_mark_(action_mark), wake_(std::move(wake)) {}

bool SerialQueueHold::Over() {
    if (!AtMark()) return false;
    told_ = true;
    return true;
}

void SerialQueueHold::SetMark(size_t mark) {
    mark_ = mark;
    Check();
}

void SerialQueueHold::Check() {
    if (!told_ || AtMark()) return;
    told_ = false;
    wake_();
}

bool SerialQueueHold::AtMark() const {
    return queue_.size() >= mark_ || queue_.ActionCount() >= action_mark_;
}

}  // namespace kovrel
