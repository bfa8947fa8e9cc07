// The handshake side of TcpWorker: one thread per new peer, its result
// applied on the workloop, and the ending of handshakes when the worker goes.
#include <openssl/crypto.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "engine/crypto/RsaKeysProvider.h"
#include "engine/tcp/TcpWorker.h"

namespace kovrel {
namespace {

// The step a failed handshake is reported as, and looked up by.
constexpr char kHandshakeFailed[] = "Handshake failed";

}  // namespace

void TcpWorker::Handshake(const PeerPtr& peer) {
    const SecuritySettings security =
        WithParams([](const ConnectionParams& params) { return params.security; });
    // The entry is made only with its handshaker, so that no entry is ever without one.
    auto handshaker =
        std::make_unique<Handshaker>(peer->socket.native_handle(), peer->name, handshake_time_limit_);
    // A remote that fails again and again for one reason gets no full lines
    // for each attempt. The log lives on this loop, the handshake on its own
    // thread: it gets a copy of what is being counted now.
    if (const RepeatedErrorLog* repeats = PeerFailureLog(*peer))
        handshaker->LogQuietlyWhenCounted(repeats->CountedFor(kHandshakeFailed));
    Handshaker* const running = handshaker.get();
    const auto entry = handshakes.emplace(peer, HandshakeRun{std::move(handshaker), std::thread()}).first;
    try {
        entry->second.thread =
            std::thread(&TcpWorker::RunHandshake, this, peer, running, security.encrypt, security.password);
    } catch (const std::exception& e) {
        Log(kLogErr, "Cannot start the handshake of %s: %s", peer->name, e.what());
        handshakes.erase(entry);
        OnHandshakeEnded();
        ReportPeerError(peer, std::error_code(EAGAIN, std::system_category()));
    }
}

void TcpWorker::RunHandshake(PeerPtr peer, Handshaker* handshaker, bool encrypt, std::string password) {
    const std::error_code result = handshaker->Run(encrypt, password, *keys);
    OPENSSL_cleanse(password.data(), password.size());
    // Set before the result is posted, so the workloop sees it.
    peer->ciphers = handshaker->TakeCiphers();
    // Only the workloop takes the handshake off the list, so the result must
    // reach it: a post that fails (out of memory) is tried again after a
    // pause, until it succeeds or the worker ends the handshakes, which
    // clears the list itself.
    for (bool first = true;; first = false) {
        try {
            if (result_post_fault_) result_post_fault_();
            asio::post(workloop, [this, result, peer] { OnHandshakeDone(result, peer); });
            return;
        } catch (...) {
            if (first) LogPostFailure(*peer);
        }
        if (handshaker->Aborted()) return;
        std::this_thread::sleep_for(kResultPostRetryPause);
    }
}

void TcpWorker::LogPostFailure(const Peer& peer) noexcept {
    try {
        log_message(kLogErr, peer.name.c_str(), "Cannot hand the handshake's result over: trying again");
    } catch (...) {
        // Short of memory even for the line: the retries go on regardless.
    }
}

void TcpWorker::OnHandshakeDone(const std::error_code& result, const PeerPtr& peer) {
    try {
        auto entry = handshakes.find(peer);
        if (entry != handshakes.end()) {
            // The thread has posted this result as its last step.
            if (entry->second.thread.joinable()) entry->second.thread.join();
            handshakes.erase(entry);
            OnHandshakeEnded();
        }
        if (result) {
            ReportPeerFailure(*peer, result, kHandshakeFailed);
            ReportPeerError(peer, result);
        } else if (!peer->IsOpen()) {
            // Nothing closes a peer in its handshake (its thread uses the
            // descriptor), but should one be closed, its role still learns
            // that it failed, so that no remote keeps it.
            ReportPeerError(peer, asio::error::operation_aborted);
        } else if (CanAcceptPeer()) {
            AddPeer(peer);
        } else {
            peer->Close();
        }
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to finish the handshake of %s: %s", peer->name, e.what());
    }
}

void TcpWorker::EndHandshakes() noexcept {
    // Shut every socket down first, so the threads end together.
    for (auto& [peer, run] : handshakes) run.handshaker->Abort();
    for (auto& [peer, run] : handshakes) {
        if (run.thread.joinable()) run.thread.join();
        peer->Close();
    }
    handshakes.clear();
}

}  // namespace kovrel
