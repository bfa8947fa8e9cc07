#pragma once
// Keeps passwords out of the log when a raw control message is logged.

#include <string>

namespace kovrel {

// The text with the value of every `password` attribute replaced by
// "********". It works on the raw text, so that even a message that does not
// parse is logged without its secrets.
std::string mask_passwords(const std::string& text);

}  // namespace kovrel
