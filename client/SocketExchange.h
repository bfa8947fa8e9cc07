#pragma once

#include <string>

#include <asio/streambuf.hpp>

#include "client/ExchangeLimitError.h"
#include "client/ReplyLimits.h"

namespace cli {

// One exchange on a new connection to the Unix stream socket at `path`:
// writes the whole buffer, then reads into it until it holds `delimiter`, and
// gives everything read (bytes after the delimiter included). Socket errors
// leave as std::system_error; a request larger than the daemon reads (before
// connecting) and a reply that is late or too large as ExchangeLimitError.
std::string exchange_over_socket(const char* path, asio::streambuf& buffer, const std::string& delimiter,
                                 const ReplyLimits& limits);

}  // namespace cli
