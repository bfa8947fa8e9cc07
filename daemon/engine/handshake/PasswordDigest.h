#pragma once
// The digest that the password proof compares: MD5 of the password in
// UTF-16LE, without a terminating zero unit.

#include <string>
#include <system_error>

#include "engine/crypto/Md5.h"

namespace kovrel {

// Converts the UTF-8 password and hashes it; EINVAL when it cannot be
// converted (an empty text is never hashed in its place).
std::error_code password_digest(const std::string& password, Md5Digest& digest);

}  // namespace kovrel
