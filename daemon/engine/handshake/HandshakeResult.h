#pragma once
// Result codes of a peer handshake, in the event library's system category.

#include <cerrno>
#include <system_error>

#include <asio/error.hpp>

namespace kovrel {

// A malformed blob or a failed RSA operation.
inline std::error_code handshake_malformed() {
    return {EINVAL, asio::system_category()};
}

// A refused password, a key cache that is stopping or an aborted handshake;
// the owner does not report it as a failed handshake.
inline std::error_code handshake_cancelled() {
    return {ECANCELED, asio::system_category()};
}

inline std::error_code handshake_timed_out() {
    return {ETIMEDOUT, asio::system_category()};
}

}  // namespace kovrel
