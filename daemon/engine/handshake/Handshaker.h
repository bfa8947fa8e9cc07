#pragma once
// The peer handshake over one connected socket, run with blocking calls on a
// thread of the owner's: a coin toss, then the RC4 key exchange when
// encryption is on, then the password proof when there is a password.
//
// The handshake thread calls Run (or the phases), then TakeCiphers and
// Aborted; any other thread may only call Abort, and only while the
// descriptor is open.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "engine/crypto/Md5.h"
#include "engine/crypto/Rc4.h"
#include "engine/crypto/RsaKeysProvider.h"
#include "engine/handshake/HandshakeSocket.h"
#include "engine/log/CountedFailures.h"

namespace kovrel {

// The two RC4 states of an encrypted peer: the first decrypts what it
// receives, the second encrypts what it sends.
using Rc4Pair = std::array<Rc4State, 2>;

class Handshaker final {
public:
    // Ties in a row after which two ends give up with EINVAL.
    static constexpr int kMaxTies = 100;

    // name is the peer's log tag; the descriptor stays owned by the caller.
    // time_limit bounds the whole handshake, counted from now.
    Handshaker(int descriptor, std::string name,
               std::chrono::milliseconds time_limit = HandshakeSocket::kTimeLimit);

    // The whole handshake with its start line and the two step lines. 0 on
    // success; EINVAL for a malformed message or a failed RSA operation;
    // ECANCELED for a refused password, a stopping key cache or Abort;
    // ETIMEDOUT, end of file or the socket's error when I/O fails. Never throws.
    std::error_code Run(bool encrypt, const std::string& password, RsaKeysProvider& keys);

    // The key exchange; keys the ciphers on success.
    std::error_code ExchangeKeys(RsaKeysProvider& keys);
    // The password proof with the password's digest.
    std::error_code CheckPassword(const Md5Digest& digest, RsaKeysProvider& keys);

    // Ends a handshake in progress at once (see HandshakeSocket::Abort), also
    // one waiting for a key from the cache.
    void Abort() { socket_.Abort(); }
    bool Aborted() const { return socket_.Aborted(); }

    // For a remote whose failures are summarised: the start line at debug
    // while some are being counted, and the failed steps' lines too when this
    // handshake's failure would only be counted, so that a new reason is
    // still told step by step. Before Run.
    void LogQuietlyWhenCounted(CountedFailures counted) { counted_ = std::move(counted); }

    // The states keyed by the key exchange; null without one. A failed
    // password proof leaves them set: the owner drops such a peer anyway.
    std::unique_ptr<Rc4Pair> TakeCiphers() { return std::move(ciphers_); }

private:
    // Tosses until the draws differ: true when this end takes the first role
    // of the phase (key holder, verifier).
    std::error_code Toss(bool& first_role);
    // A key from the cache; null when it is stopping or the handshake aborted.
    RsaKey TakeKey(RsaKeysProvider& keys);
    std::error_code SendPublicKey(const EVP_PKEY& key);
    std::error_code ReceivePublicKey(RsaKey& key);
    std::error_code HoldKeys(RsaKeysProvider& keys);
    std::error_code MakeKeys();
    std::error_code Verify(const Md5Digest& digest, RsaKeysProvider& keys);
    std::error_code Prove(const Md5Digest& digest);
    std::error_code RunPhases(bool encrypt, const std::string& password, RsaKeysProvider& keys);
    // Reports an exception that ended the handshake.
    void LogStop(const char* reason) const noexcept;

    HandshakeSocket socket_;
    const std::string name_;
    std::unique_ptr<Rc4Pair> ciphers_;
    CountedFailures counted_;  // see LogQuietlyWhenCounted
};

}  // namespace kovrel
