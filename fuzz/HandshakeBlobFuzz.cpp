// Feeds outside bytes to the parsers of the handshake's received blobs and
// checks what they accept, not only that they survive it.

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/handshake/PublicKeyBlob.h"
#include "engine/handshake/Rc4KeyBlob.h"
#include "engine/handshake/RsaBlock.h"

using namespace kovrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t le32(const std::uint8_t* in) {
    return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void check_public_key_blob(const std::uint8_t* blob) {
    static const std::uint8_t kHeader[12] = {6, 2, 0, 0, 0, 0xa4, 0, 0, 'R', 'S', 'A', '1'};
    const std::uint32_t exponent = le32(blob + 16);
    const bool sound =
        std::memcmp(blob, kHeader, 12) == 0 && exponent >= 3 && exponent % 2 == 1 && (blob[147] & 0x80) != 0;
    const RsaKey key = RsaFromPublicKeyBlob(blob);
    require(static_cast<bool>(key) == sound);
    if (!key) return;

    // The key is the blob's: its modulus comes back byte for byte, and its
    // exponent is the one at offset 16.
    PublicKeyBlob again;
    require(!MakePublicKeyBlob(*key, again));
    require(std::memcmp(again.data(), blob, 12) == 0);
    require(std::memcmp(again.data() + 20, blob + 20, 128) == 0);
    BIGNUM* e = nullptr;
    require(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1);
    require(BN_get_word(e) == exponent);
    BN_free(e);

    // Encryption under any accepted key either fills one block or fails cleanly.
    const std::uint8_t secret[16] = {};
    RsaBlock encrypted;
    const std::error_code result = rsa_encrypt_block(*key, secret, sizeof secret, encrypted);
    require(!result || result.value() == EINVAL);
}

void check_rc4_key_blob(const std::uint8_t* blob) {
    static const std::uint8_t kHeader[12] = {1, 2, 0, 0, 1, 0x68, 0, 0, 0, 0xa4, 0, 0};
    RsaBlock encrypted;
    const bool read = ReadRc4KeyBlob(blob, encrypted);
    require(read == (std::memcmp(blob, kHeader, 12) == 0));
    if (!read) return;
    require(std::equal(encrypted.rbegin(), encrypted.rend(), blob + 12));

    static const RsaKey key = generate_rsa_key();
    RsaBlock plain;
    std::size_t length = 0;
    const std::error_code result = rsa_decrypt_block(*key, encrypted, plain, length);
    require(result ? result.value() == EINVAL && length == 0 : length >= 1 && length <= 117);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= kPublicKeyBlobSize) check_public_key_blob(data);
    if (size >= kRc4KeyBlobSize) check_rc4_key_blob(data);
    return 0;
}
