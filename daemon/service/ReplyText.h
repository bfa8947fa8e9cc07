#pragma once
// Request text echoed in a reply: a client may send any bytes, and the reply
// must stay well-formed XML whatever it sent.

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace kovrel {

// `text` with every byte outside valid UTF-8 and every character XML 1.0
// forbids written as \xNN, as log lines write control characters. Line ends
// stay unless `keep_line_ends` is false; then they become \n and \r, so that
// a name cannot make lines of its own in a message of one line per name.
std::string reply_text(std::string_view text, bool keep_line_ends = true);

// Applies reply_text to every text and attribute value below `node`.
void make_reply_well_formed(pugi::xml_node node);

}  // namespace kovrel
