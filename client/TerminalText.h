#pragma once

#include <string>
#include <string_view>

namespace cli {

// Text from a reply made safe to print: every control character except the
// tab is written as \n, \r or \xNN (as the daemon's log lines write them), so
// a connection name cannot carry terminal escape sequences or forge lines.
// The C1 controls (U+0080..U+009F), U+FFFE, U+FFFF and every byte that is
// not part of valid UTF-8 are written as \xNN too, a byte each.
std::string escape_control_characters(std::string_view text);

// The same for a text of several lines (a reply's message, a whole document):
// line ends stay as they are.
std::string escape_control_characters_keeping_lines(std::string_view text);

}  // namespace cli
