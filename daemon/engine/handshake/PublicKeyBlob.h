#pragma once
// The public-key blob of the handshake: a CryptoAPI PUBLICKEYBLOB of an RSA key
// of 1024 bits, the modulus least significant byte first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "engine/crypto/RsaKey.h"

namespace kovrel {

constexpr std::size_t kPublicKeyBlobSize = 148;
using PublicKeyBlob = std::array<std::uint8_t, kPublicKeyBlobSize>;

// The blob of key's public half. The exponent field always says 65537, as
// peers expect; fails with EINVAL when the modulus needs more than 128 bytes
// ("modulus is too big").
std::error_code MakePublicKeyBlob(const EVP_PKEY& key, PublicKeyBlob& blob);

// The public key in a received blob, or null when the blob is not one this end
// accepts: its first 12 bytes as sent, a modulus with its top bit set in 1024
// bits, an odd public exponent of at least 3.
RsaKey RsaFromPublicKeyBlob(const std::uint8_t* blob);

}  // namespace kovrel
