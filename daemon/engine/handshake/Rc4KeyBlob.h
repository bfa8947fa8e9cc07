#pragma once
// The RC4-key blob of the handshake: a CryptoAPI SIMPLEBLOB holding one RC4
// key encrypted under the receiver's RSA key, least significant byte first.
// Two of them, one per direction, make the key message.

#include <cstddef>
#include <cstdint>

#include "engine/handshake/RsaBlock.h"

namespace kovrel {

constexpr std::size_t kRc4KeyBlobSize = 140;
constexpr std::size_t kKeyMessageSize = 2 * kRc4KeyBlobSize;

// Writes the blob of an encrypted key (given in RSA's big-endian order) to
// kRc4KeyBlobSize bytes at blob.
void MakeRc4KeyBlob(const RsaBlock& encrypted, std::uint8_t* blob);

// The encrypted key of a received blob in RSA's big-endian order; false when
// the blob's first 12 bytes are not those of such a blob.
bool ReadRc4KeyBlob(const std::uint8_t* blob, RsaBlock& encrypted);

}  // namespace kovrel
