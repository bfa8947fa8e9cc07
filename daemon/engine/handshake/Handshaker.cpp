#include "engine/handshake/Handshaker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "engine/handshake/HandshakeRandom.h"
#include "engine/handshake/HandshakeResult.h"
#include "engine/handshake/LogStepResult.h"
#include "engine/handshake/PasswordDigest.h"
#include "engine/handshake/PublicKeyBlob.h"
#include "engine/handshake/Rc4KeyBlob.h"
#include "engine/handshake/RsaBlock.h"
#include "engine/handshake/WireInt32.h"

namespace kovrel {

namespace {

constexpr std::size_t kRc4KeySize = 16;

// Keys state from one received RC4-key blob.
std::error_code key_from_blob(EVP_PKEY& key, const std::uint8_t* blob, Rc4State& state) {
    RsaBlock encrypted;
    if (!ReadRc4KeyBlob(blob, encrypted)) return handshake_malformed();
    RsaBlock plain;
    std::size_t length = 0;
    std::error_code result = rsa_decrypt_block(key, encrypted, plain, length);
    if (!result && (length != kRc4KeySize || !rc4_set_key(state, plain.data(), kRc4KeySize)))
        result = handshake_malformed();
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

}  // namespace

Handshaker::Handshaker(int descriptor, std::string name, std::chrono::milliseconds time_limit)
    : socket_(descriptor, time_limit), name_(std::move(name)) {}

std::error_code Handshaker::Run(bool encrypt, const std::string& password, RsaKeysProvider& keys) {
    try {
        return RunPhases(encrypt, password, keys);
    } catch (const std::exception& e) {
        LogStop(e.what());
    } catch (...) {
        LogStop("unknown exception");
    }
    ciphers_.reset();
    return handshake_malformed();
}

void Handshaker::LogStop(const char* reason) const noexcept {
    try {
        log_message(kLogErr, name_.c_str(), "Handshake stopped: %s", reason);
    } catch (...) {
        // Not even the line could be made: the result code still tells.
    }
}

std::error_code Handshaker::RunPhases(bool encrypt, const std::string& password, RsaKeysProvider& keys) {
    log_message(counted_.any ? kLogDebug : kLogInfo, name_.c_str(),
                "Starting handshake (encryption=%s,password=%s)", encrypt, !password.empty());
    // The handshake's failure is its first failed step's: the owner tells it
    // in full or counts it by that result.
    const auto failure_level = [this](const std::error_code& result) {
        return counted_.Covers(result) ? kLogDebug : kLogWarning;
    };
    std::error_code result;
    if (encrypt) result = ExchangeKeys(keys);
    log_step_result_at(failure_level(result), name_.c_str(), result, "Handshake ecryption");
    if (!result && !password.empty()) {
        Md5Digest digest;
        result = password_digest(password, digest);
        if (!result) result = CheckPassword(digest, keys);
        OPENSSL_cleanse(digest.data(), digest.size());
    }
    log_step_result_at(failure_level(result), name_.c_str(), result, "Handshake password");
    return result;
}

std::error_code Handshaker::ExchangeKeys(RsaKeysProvider& keys) {
    bool holder = false;
    if (const auto error = Toss(holder)) return error;
    return holder ? HoldKeys(keys) : MakeKeys();
}

std::error_code Handshaker::CheckPassword(const Md5Digest& digest, RsaKeysProvider& keys) {
    bool verifier = false;
    if (const auto error = Toss(verifier)) return error;
    return verifier ? Verify(digest, keys) : Prove(digest);
}

std::error_code Handshaker::Toss(bool& first_role) {
    for (int ties = 0;; ++ties) {
        std::int32_t own = 0;
        if (!draw_toss(own)) return handshake_malformed();
        std::uint8_t message[4];
        put_wire_int32(message, own);
        if (const auto error = socket_.Write(message, sizeof message)) return error;
        if (const auto error = socket_.Read(message, sizeof message)) return error;
        const std::int32_t other = get_wire_int32(message);
        if (own != other) {
            first_role = own > other;
            return {};
        }
        if (ties >= kMaxTies) return handshake_malformed();
    }
}

RsaKey Handshaker::TakeKey(RsaKeysProvider& keys) {
    // An abort must not wait for the key thread to make a key.
    RsaKey key = keys.Take([this] { return socket_.Aborted(); });
    if (socket_.Aborted()) return nullptr;
    return key;
}

std::error_code Handshaker::SendPublicKey(const EVP_PKEY& key) {
    PublicKeyBlob blob;
    if (const auto error = MakePublicKeyBlob(key, blob)) {
        log_message(kLogErr, name_.c_str(), "modulus is too big");
        return error;
    }
    return socket_.Write(blob.data(), blob.size());
}

std::error_code Handshaker::ReceivePublicKey(RsaKey& key) {
    PublicKeyBlob blob;
    if (const auto error = socket_.Read(blob.data(), blob.size())) return error;
    key = RsaFromPublicKeyBlob(blob.data());
    return key ? std::error_code() : handshake_malformed();
}

std::error_code Handshaker::HoldKeys(RsaKeysProvider& keys) {
    const RsaKey key = TakeKey(keys);
    if (!key) return handshake_cancelled();
    if (const auto error = SendPublicKey(*key)) return error;
    std::uint8_t message[kKeyMessageSize];
    if (const auto error = socket_.Read(message, sizeof message)) return error;
    // Blob 2 keys what this end receives, blob 1 what it sends.
    auto pair = std::make_unique<Rc4Pair>();
    std::error_code result = key_from_blob(*key, message + kRc4KeyBlobSize, (*pair)[0]);
    if (!result) result = key_from_blob(*key, message, (*pair)[1]);
    if (result) {
        ciphers_.reset();
        return result;
    }
    ciphers_ = std::move(pair);
    return {};
}

std::error_code Handshaker::MakeKeys() {
    RsaKey key;
    if (const auto error = ReceivePublicKey(key)) return error;
    auto pair = std::make_unique<Rc4Pair>();
    std::uint8_t message[kKeyMessageSize];
    for (std::size_t i = 0; i < pair->size(); ++i) {
        std::uint8_t secret[kRc4KeySize];
        RsaBlock encrypted;
        std::error_code result;
        if (!handshake_random(secret, sizeof secret) || !rc4_set_key((*pair)[i], secret, sizeof secret))
            result = handshake_malformed();
        else
            result = rsa_encrypt_block(*key, secret, sizeof secret, encrypted);
        OPENSSL_cleanse(secret, sizeof secret);
        if (result) {
            ciphers_.reset();
            return result;
        }
        MakeRc4KeyBlob(encrypted, message + i * kRc4KeyBlobSize);
    }
    ciphers_ = std::move(pair);
    return socket_.Write(message, sizeof message);
}

std::error_code Handshaker::Verify(const Md5Digest& digest, RsaKeysProvider& keys) {
    const RsaKey key = TakeKey(keys);
    if (!key) return handshake_cancelled();
    if (const auto error = SendPublicKey(*key)) return error;
    RsaBlock proof;
    if (const auto error = socket_.Read(proof.data(), proof.size())) return error;
    std::reverse(proof.begin(), proof.end());
    RsaBlock plain;
    std::size_t length = 0;
    if (const auto error = rsa_decrypt_block(*key, proof, plain, length)) return error;
    const bool matched =
        length >= digest.size() && CRYPTO_memcmp(plain.data(), digest.data(), digest.size()) == 0;
    OPENSSL_cleanse(plain.data(), plain.size());
    std::uint8_t verdict[4];
    put_wire_int32(verdict, matched ? 1 : 0);
    if (const auto error = socket_.Write(verdict, sizeof verdict)) return error;
    return matched ? std::error_code() : handshake_cancelled();
}

std::error_code Handshaker::Prove(const Md5Digest& digest) {
    RsaKey key;
    if (const auto error = ReceivePublicKey(key)) return error;
    RsaBlock proof;
    if (const auto error = rsa_encrypt_block(*key, digest.data(), digest.size(), proof)) return error;
    std::reverse(proof.begin(), proof.end());
    if (const auto error = socket_.Write(proof.data(), proof.size())) return error;
    std::uint8_t verdict[4];
    if (const auto error = socket_.Read(verdict, sizeof verdict)) return error;
    return get_wire_int32(verdict) == 0 ? handshake_cancelled() : std::error_code();
}

}  // namespace kovrel
