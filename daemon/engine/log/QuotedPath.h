#pragma once
// Paths as every log line and message shows them.

#include <string>

namespace kovrel {

// `path` in double quotes, as the path library writes it to a stream (a quote
// or an ampersand inside is preceded by an ampersand).
std::string quoted(const std::string& path);

}  // namespace kovrel
