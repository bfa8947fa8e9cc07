#pragma once
// The five changes that make a port's termios match a connection's serial
// settings. Each edits one part of the settings and leaves the rest alone.

#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <asio/error.hpp>

namespace kovrel {

// False (nothing changed) for a rate outside the accepted table.
bool set_baud_rate(termios& settings, uint32_t rate);
// 5 to 8 bits; any other count leaves 5.
void set_char_size(termios& settings, uint32_t data_bits);
// A parity index (none, odd, even, mark, space).
void set_parity(termios& settings, int parity);
// A stop-bits index (1, 1.5, 2); 1.5 is sent as 2. Others change nothing.
void set_stop_bits(termios& settings, int stop_bits);
// A flow-control index (none, software, hardware); others change nothing.
void set_flow_control(termios& settings, int flow_control);

// One read-change-write of a terminal's settings, applied at once. `change`
// edits them and returns false to refuse (EINVAL, nothing written). The
// error of the step that failed, or none.
template <typename Change>
std::error_code change_terminal(int fd, Change change) {
    termios current{};
    if (tcgetattr(fd, &current) != 0) return {errno, asio::system_category()};
    if (!change(current)) return {EINVAL, asio::system_category()};
    if (tcsetattr(fd, TCSANOW, &current) != 0) return {errno, asio::system_category()};
    return {};
}

}  // namespace kovrel
