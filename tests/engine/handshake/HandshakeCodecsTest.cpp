#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/crypto/RsaKey.h"
#include "engine/handshake/HandshakeRandom.h"
#include "engine/handshake/PasswordDigest.h"
#include "engine/handshake/PublicKeyBlob.h"
#include "engine/handshake/Rc4KeyBlob.h"
#include "engine/handshake/RsaBlock.h"
#include "engine/handshake/WireInt32.h"
#include "support/Hex.h"

namespace kovrel {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;

// One key for the whole program: generating keys is slow under the sanitizers.
EVP_PKEY& shared_key() {
    static const RsaKey key = generate_rsa_key();
    return *key;
}

PublicKeyBlob shared_blob() {
    PublicKeyBlob blob;
    EXPECT_FALSE(MakePublicKeyBlob(shared_key(), blob));
    return blob;
}

std::string modulus_hex(const EVP_PKEY& key) {
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_N, &raw), 1);
    std::uint8_t bytes[128] = {};
    EXPECT_EQ(BN_bn2binpad(raw, bytes, sizeof bytes), 128);
    BN_free(raw);
    return to_hex(bytes, sizeof bytes);
}

TEST(PublicKeyBlob, CarriesTheModulusLeastSignificantByteFirst) {
    const PublicKeyBlob blob = shared_blob();
    EXPECT_EQ(to_hex(blob.data(), 20),
              "0602000000a4000052534131"
              "00040000"
              "01000100");
    Bytes reversed(blob.begin() + 20, blob.end());
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(to_hex(reversed), modulus_hex(shared_key()));

    const RsaKey read = RsaFromPublicKeyBlob(blob.data());
    ASSERT_TRUE(read);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), &shared_key()), 1);
}

// One change to a valid blob, and whether the result is still accepted.
struct BlobChange {
    const char* name;
    std::size_t offset;
    Bytes bytes;
    bool accepted;
};

void PrintTo(const BlobChange& change, std::ostream* out) {
    *out << change.name;
}

class PublicKeyBlobChange : public ::testing::TestWithParam<BlobChange> {};

TEST_P(PublicKeyBlobChange, IsAcceptedOnlyWhenSound) {
    PublicKeyBlob blob = shared_blob();
    const BlobChange& change = GetParam();
    std::memcpy(blob.data() + change.offset, change.bytes.data(), change.bytes.size());
    const RsaKey read = RsaFromPublicKeyBlob(blob.data());
    EXPECT_EQ(static_cast<bool>(read), change.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyBlobChange,
    ::testing::Values(BlobChange{"blob_type", 0, {0x07}, false}, BlobChange{"version", 1, {0x03}, false},
                      BlobChange{"reserved", 2, {0x00, 0x01}, false},
                      BlobChange{"algorithm_signature_key", 4, {0x00, 0x24}, false},
                      BlobChange{"algorithm_high_bytes", 6, {0x01, 0x00}, false},
                      BlobChange{"magic_private_key", 8, {'R', 'S', 'A', '2'}, false},
                      BlobChange{"exponent_even", 16, {0x00, 0x00, 0x01, 0x00}, false},
                      BlobChange{"exponent_one", 16, {0x01, 0x00, 0x00, 0x00}, false},
                      BlobChange{"exponent_zero", 16, {0x00, 0x00, 0x00, 0x00}, false},
                      BlobChange{"exponent_two", 16, {0x02, 0x00, 0x00, 0x00}, false},
                      BlobChange{"modulus_top_bit_clear", 147, {0x7f}, false},
                      BlobChange{"modulus_all_zero_high_byte", 147, {0x00}, false},
                      BlobChange{"exponent_three", 16, {0x03, 0x00, 0x00, 0x00}, true},
                      BlobChange{"exponent_largest_odd", 16, {0xff, 0xff, 0xff, 0xff}, true},
                      BlobChange{"bit_length_field_ignored", 12, {0x00, 0x08, 0x00, 0x00}, true}),
    [](const ::testing::TestParamInfo<BlobChange>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Rc4KeyBlob, ReversesTheEncryptedKeyAndChecksEveryHeaderByte) {
    RsaBlock encrypted;
    for (std::size_t i = 0; i < encrypted.size(); ++i) encrypted[i] = static_cast<std::uint8_t>(i);
    std::uint8_t blob[kRc4KeyBlobSize];
    MakeRc4KeyBlob(encrypted, blob);
    EXPECT_EQ(to_hex(blob, 12), "010200000168000000a40000");
    EXPECT_EQ(blob[12], 127);
    EXPECT_EQ(blob[139], 0);

    RsaBlock read{};
    ASSERT_TRUE(ReadRc4KeyBlob(blob, read));
    EXPECT_EQ(read, encrypted);
    for (std::size_t offset = 0; offset < 12; ++offset) {
        std::uint8_t damaged[kRc4KeyBlobSize];
        std::memcpy(damaged, blob, kRc4KeyBlobSize);
        damaged[offset] ^= 0x01;
        EXPECT_FALSE(ReadRc4KeyBlob(damaged, read)) << "header byte " << offset;
    }
}

TEST(RsaBlock, EncryptsWithPkcs1AndDecryptsBack) {
    const Bytes secret = from_hex("000102030405060708090a0b0c0d0e0f");
    RsaBlock encrypted;
    ASSERT_FALSE(rsa_encrypt_block(shared_key(), secret.data(), secret.size(), encrypted));
    RsaBlock plain;
    std::size_t length = 0;
    ASSERT_FALSE(rsa_decrypt_block(shared_key(), encrypted, plain, length));
    EXPECT_EQ(to_hex(plain.data(), length), to_hex(secret));
}

TEST(RsaBlock, RefusesWhatPkcs1CannotCarryOrDecrypt) {
    const Bytes too_long(118, 0x41);  // PKCS#1 v1.5 carries at most 117 bytes in 128
    RsaBlock encrypted;
    EXPECT_EQ(rsa_encrypt_block(shared_key(), too_long.data(), too_long.size(), encrypted).value(), EINVAL);

    RsaBlock above_modulus;
    above_modulus.fill(0xff);
    RsaBlock plain;
    std::size_t length = 1;
    EXPECT_EQ(rsa_decrypt_block(shared_key(), above_modulus, plain, length).value(), EINVAL);
    EXPECT_EQ(length, 0u);

    // A block that decrypts to an empty message is refused too.
    ASSERT_FALSE(rsa_encrypt_block(shared_key(), plain.data(), 0, encrypted));
    EXPECT_EQ(rsa_decrypt_block(shared_key(), encrypted, plain, length).value(), EINVAL);
}

TEST(PasswordDigest, HashesTheUtf16LittleEndianForm) {
    Md5Digest digest{};
    ASSERT_FALSE(password_digest("abc", digest));
    EXPECT_EQ(to_hex(digest.data(), digest.size()), "ce1473cf80c6b3fda8e3dfc006adc315");
    ASSERT_FALSE(password_digest("pässwörd €𝄞", digest));
    EXPECT_EQ(to_hex(digest.data(), digest.size()), "892aef00734dd67e0de1efdbd7373a1f");
}

TEST(PasswordDigest, RefusesTextThatIsNotUtf8) {
    for (const char* text : {"", "\xff", "abc\xc3", "\xed\xa0\x80", "\xc0\x80"}) {
        Md5Digest digest{};
        EXPECT_EQ(password_digest(text, digest).value(), EINVAL)
            << to_hex(Bytes(text, text + std::strlen(text)));
    }
}

TEST(WireInt32, IsLittleEndianAndSigned) {
    std::uint8_t bytes[4];
    put_wire_int32(bytes, -2);
    EXPECT_EQ(to_hex(bytes, 4), "feffffff");
    EXPECT_EQ(get_wire_int32(bytes), -2);
    put_wire_int32(bytes, 0x01020304);
    EXPECT_EQ(to_hex(bytes, 4), "04030201");
}

TEST(HandshakeRandom, TossesStayNonNegativeAndVary) {
    std::int32_t first = 0;
    ASSERT_TRUE(draw_toss(first));
    bool varied = false;
    for (int i = 0; i < 1000; ++i) {
        std::int32_t toss = -1;
        ASSERT_TRUE(draw_toss(toss));
        EXPECT_GE(toss, 0);
        varied = varied || toss != first;
    }
    EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace kovrel
