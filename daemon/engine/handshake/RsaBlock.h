#pragma once
// One RSA-1024 block of the handshake and PKCS#1 v1.5 encryption into it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "engine/crypto/RsaKey.h"

namespace kovrel {

constexpr std::size_t kRsaBlockSize = 128;

// A block in RSA's own big-endian order; the wire carries it reversed.
using RsaBlock = std::array<std::uint8_t, kRsaBlockSize>;

// Encrypts length bytes with the public key and PKCS#1 v1.5 padding; EINVAL
// unless that works and yields exactly one block.
std::error_code rsa_encrypt_block(EVP_PKEY& key, const std::uint8_t* data, std::size_t length,
                                  RsaBlock& encrypted);

// Decrypts a block with the private key and PKCS#1 v1.5 padding into plain,
// setting length; EINVAL when that fails or yields nothing.
std::error_code rsa_decrypt_block(EVP_PKEY& key, const RsaBlock& encrypted, RsaBlock& plain,
                                  std::size_t& length);

}  // namespace kovrel
