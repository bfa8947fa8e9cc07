#include "engine/serial/SerialLineErrors.h"

namespace kovrel {

SerialLineErrors::SerialLineErrors(asio::io_context& loop, const Loggable& owner)
    : get(loop, owner, "Cannot get signal lines"), set(loop, owner, "Cannot set signal lines") {}

void SerialLineErrors::Flush() {
    get.Flush();
    set.Flush();
}

}  // namespace kovrel
