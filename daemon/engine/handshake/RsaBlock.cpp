#include "engine/handshake/RsaBlock.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "engine/handshake/HandshakeResult.h"

namespace kovrel {

namespace {

struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

// A failed operation leaves its reasons on this thread's error queue; they
// are dropped here so they cannot be mistaken for a later call's.
std::error_code failed() {
    ERR_clear_error();
    return handshake_malformed();
}

}  // namespace

std::error_code rsa_encrypt_block(EVP_PKEY& key, const std::uint8_t* data, std::size_t length,
                                  RsaBlock& encrypted) {
    const PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return failed();
    std::size_t written = encrypted.size();
    if (EVP_PKEY_encrypt(context.get(), encrypted.data(), &written, data, length) != 1) return failed();
    if (written != encrypted.size()) return handshake_malformed();
    return {};
}

std::error_code rsa_decrypt_block(EVP_PKEY& key, const RsaBlock& encrypted, RsaBlock& plain,
                                  std::size_t& length) {
    length = 0;
    const PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return failed();
    std::size_t written = plain.size();
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &written, encrypted.data(), encrypted.size()) != 1)
        return failed();
    if (written == 0) return handshake_malformed();
    length = written;
    return {};
}

}  // namespace kovrel
