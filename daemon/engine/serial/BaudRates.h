#pragma once
// The baud rates a port accepts (kovrel/BaudRateList.h, shared with the
// client) and their termios speed constants; any other rate is refused.

#include <termios.h>

#include <cstdint>
#include <optional>

namespace kovrel {

// The speed constant of an accepted rate, or nothing.
std::optional<speed_t> speed_for_baud_rate(uint32_t rate);

// The rate of a speed constant from the table, or nothing.
std::optional<uint32_t> baud_rate_for_speed(speed_t speed);

}  // namespace kovrel
