#include "engine/handshake/PublicKeyBlob.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "engine/handshake/HandshakeResult.h"
#include "engine/handshake/WireInt32.h"

namespace kovrel {

namespace {

constexpr std::uint8_t kHeader[12] = {0x06, 0x02, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00, 'R', 'S', 'A', '1'};
constexpr std::size_t kBitsOffset = 12;
constexpr std::size_t kExponentOffset = 16;
constexpr std::size_t kModulusOffset = 20;
constexpr std::size_t kModulusSize = 128;

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};

struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

std::error_code MakePublicKeyBlob(const EVP_PKEY& key, PublicKeyBlob& blob) {
    blob.fill(0);
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return handshake_malformed();
    const Bignum modulus(raw);
    // Writes the modulus least significant byte first, zero-padded; -1 when
    // it needs more than 128 bytes.
    if (BN_bn2lebinpad(modulus.get(), blob.data() + kModulusOffset, kModulusSize) < 0)
        return handshake_malformed();
    std::memcpy(blob.data(), kHeader, sizeof kHeader);
    put_wire_uint32(blob.data() + kBitsOffset, 1024);
    put_wire_uint32(blob.data() + kExponentOffset, 65537);
    return {};
}

RsaKey RsaFromPublicKeyBlob(const std::uint8_t* blob) {
    if (std::memcmp(blob, kHeader, sizeof kHeader) != 0) return nullptr;
    const std::uint32_t exponent_value = get_wire_uint32(blob + kExponentOffset);
    if (exponent_value < 3 || exponent_value % 2 == 0) return nullptr;
    if ((blob[kModulusOffset + kModulusSize - 1] & 0x80) == 0) return nullptr;

    const Bignum modulus(BN_lebin2bn(blob + kModulusOffset, kModulusSize, nullptr));
    const Bignum exponent(BN_new());
    if (!modulus || !exponent || BN_set_word(exponent.get(), exponent_value) != 1) return nullptr;
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    const std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
    const std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    return RsaKey(key);
}

}  // namespace kovrel
