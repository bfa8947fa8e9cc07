#include "engine/handshake/Rc4KeyBlob.h"

#include <algorithm>
#include <cstring>

namespace kovrel {

namespace {

constexpr std::uint8_t kHeader[12] = {0x01, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00};

}  // namespace

void MakeRc4KeyBlob(const RsaBlock& encrypted, std::uint8_t* blob) {
    std::memcpy(blob, kHeader, sizeof kHeader);
    std::reverse_copy(encrypted.begin(), encrypted.end(), blob + sizeof kHeader);
}

bool ReadRc4KeyBlob(const std::uint8_t* blob, RsaBlock& encrypted) {
    if (std::memcmp(blob, kHeader, sizeof kHeader) != 0) return false;
    std::reverse_copy(blob + sizeof kHeader, blob + sizeof kHeader + kRsaBlockSize, encrypted.begin());
    return true;
}

}  // namespace kovrel
