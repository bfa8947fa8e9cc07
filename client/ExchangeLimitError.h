#pragma once

#include <stdexcept>

namespace cli {

// The exchange went past one of its limits: the request is larger than the
// daemon reads (and nothing was sent), or the daemon kept the client waiting
// too long or sent too much.
class ExchangeLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cli
