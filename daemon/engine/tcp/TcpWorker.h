#pragma once
// The core of every TCP worker: the peers that passed their handshake, the
// handshakes under way (one thread each), reading and decrypting what peers
// send, queueing and encrypting what goes to them, and opening an on-demand
// serial port around the first and last peer. The roles (client, server) make
// the peers and hand them to Handshake; raw and Telnet workers decide what
// peer data means (OnPeerData) and who gets serial data.
//
// Flow control, so that nothing is lost between a fast side and a slow one:
// - a peer is not read while the serial write queue is at its mark, so a
//   slow device holds the sender back through TCP itself; each listed peer
//   has at most one read under way, and the queue takes it whole, so no
//   byte is dropped while the device keeps taking data;
// - a peer is not read while its own send queue takes more than kBacklogHigh
//   bytes of memory, since what it sends may make answers for it (Telnet);
// - while any listed peer's queue takes more than kBacklogHigh bytes, the serial
//   port is not read, until every queue is under kBacklogLow again; a peer
//   that stays over the mark for kBacklogLimit is dropped, so one stuck peer
//   cannot hold the others for ever.
//
// Threads: as for Worker, everything runs on the workloop, except the
// handshake threads, which use only their own peer's socket and the key cache
// and post their result back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "engine/handshake/HandshakeSocket.h"
#include "engine/log/RepeatedErrorLog.h"
#include "engine/tcp/Peer.h"
#include "engine/tcp/SendBuffer.h"
#include "engine/worker/Worker.h"

namespace kovrel {

class RsaKeysProvider;

class TcpWorker : public Worker {
public:
    using Endpoint = asio::ip::tcp::endpoint;
    using PeerPtr = std::shared_ptr<Peer>;

    // Marks on the memory a peer's send queue takes (PeerSendQueue::Memory).
    static constexpr size_t kBacklogHigh = 1024 * 1024;
    static constexpr size_t kBacklogLow = 256 * 1024;
    static constexpr std::chrono::seconds kBacklogLimit{30};
    // Bytes one peer read asks for; Telnet peers keep the engine's smaller size.
    static constexpr size_t kPeerReadSize = 2048;
    // Bytes one serial read asks for.
    static constexpr size_t kStreamSerialReadSize = 64 * 1024;

    TcpWorker(Connection* connection, std::shared_ptr<RsaKeysProvider> keys);
    // Closes the listed peers, ends the handshakes under way and joins their threads.
    ~TcpWorker() override;

    // Update tasks, run on the workloop after a parameter change.
    virtual void UpdateReconnect() {}
    // Nagle and keepalive on every listed peer, with one result line per option.
    void ApplySocketOptions();

    // Shorter limits for tests.
    void SetHandshakeTimeLimit(std::chrono::milliseconds limit) { handshake_time_limit_ = limit; }
    void SetBacklogLimit(std::chrono::milliseconds limit) { backlog_limit_ = limit; }
    // For tests, before any handshake starts: runs on a handshake's thread
    // before each post of its result, and what it throws, the post throws.
    void SetResultPostFault(std::function<void()> fault) { result_post_fault_ = std::move(fault); }

protected:
    // A handshake thread and the handshake it runs, for one peer.
    struct HandshakeRun {
        std::unique_ptr<Handshaker> handshaker;
        std::thread thread;
    };

    // Starts the handshake of a new peer on a thread of its own; the result
    // lists the peer (if CanAcceptPeer still allows) or reports it to OnPeerError.
    void Handshake(const PeerPtr& peer);

    virtual void AddPeer(const PeerPtr& peer);
    virtual bool CanAcceptPeer() = 0;
    // A handshake ended and left the handshake list, whatever its result.
    virtual void OnHandshakeEnded() {}
    // Unlists the peer and closes it; forgets it as the latest sender.
    virtual void RemovePeer(const PeerPtr& peer);
    // A failed handshake, read or write; runs at most once per peer.
    virtual void OnPeerError(const PeerPtr& peer, const std::error_code& error);
    // The log that summarises the repeated failures of the peer's remote, when
    // the role keeps one (a client's remotes); null: each failure is logged.
    virtual RepeatedErrorLog* PeerFailureLog(const Peer&) { return nullptr; }
    // Bytes a listed peer sent, decrypted; valid only during the call.
    virtual void OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) = 0;
    // The read size of this worker's peers.
    virtual size_t PeerReadSize() const { return kPeerReadSize; }
    // A stream has no packets to keep apart: larger serial reads mean fewer
    // system calls and sends per megabyte.
    size_t SerialReadSize() const override { return kStreamSerialReadSize; }

    // Queues `buffer` for the peer (encrypting a copy for a keyed peer).
    // Nothing goes to a peer that is not listed: its handshake may own the socket.
    void SendToPeer(const PeerPtr& peer, const SendBuffer& buffer);
    // SendToPeer for every listed peer, in list order.
    void Broadcast(const SendBuffer& buffer);
    // A send buffer holding a copy of the bytes; reuses buffers no queue holds any more.
    SendBuffer MakeSendBuffer(const uint8_t* data, size_t length);
    // Reads the listed peer once more (held while the serial side or its own send queue is full).
    void StartPeerRead(const PeerPtr& peer);
    // Whether the peer's send queue is over its mark: the peer is not read then.
    static bool SendQueueOverMark(const Peer& peer) { return peer.send_queue.Memory() > kBacklogHigh; }

    void OnSerialQueueBelowMark() override;
    // The mark plus one read of every listed peer, at least the usual bound.
    size_t SerialQueueLimit() const override;

    bool IsLatest(const Peer& peer) const { return latest.port() != 0 && peer.remote == latest; }

    // The remote endpoint of the peer whose data was accepted last; port 0: none.
    Endpoint latest;
    std::shared_ptr<RsaKeysProvider> keys;
    std::map<PeerPtr, HandshakeRun> handshakes;  // ordered by peer address
    std::vector<PeerPtr> peers;                  // listed, in order of listing

private:
    static constexpr size_t kSendBufferPoolSize = 32;
    // Pause before a handshake's thread posts its result again.
    static constexpr std::chrono::milliseconds kResultPostRetryPause{100};

    void RunHandshake(PeerPtr peer, Handshaker* handshaker, bool encrypt, std::string password);
    static void LogPostFailure(const Peer& peer) noexcept;
    void OnHandshakeDone(const std::error_code& result, const PeerPtr& peer);
    void EndHandshakes() noexcept;

    // Logs a peer's failed operation, through the PeerFailureLog if it has
    // one. Once the peer has failed, what fails after (a write still under
    // way when its read failed) is the same loss and is not logged again:
    // its remote may have let it go, and with it the summary.
    template <typename... Args>
    void ReportPeerFailure(const Peer& peer, const std::error_code& error, const char* format,
                           const Args&... args) {
        if (peer.failed_) return;
        if (RepeatedErrorLog* repeats = PeerFailureLog(peer)) {
            repeats->Report(error, format, args...);
        } else {
            CheckError(error, format, args...);
        }
    }
    void OnPeerRead(const PeerPtr& peer, const std::error_code& error, size_t n);
    void StartPeerWrite(const PeerPtr& peer);
    std::shared_ptr<std::vector<uint8_t>> TakePoolBuffer();
    void OnPeerWritten(const PeerPtr& peer, const std::error_code& error, size_t n);
    void ReportPeerError(const PeerPtr& peer, const std::error_code& error);

    // Calls `visit` for each peer listed now, even if a visit changes the list.
    template <typename Visit>
    void ForEachListedPeer(Visit visit) {
        // Walks a copy whose storage is kept for the next walk, so walking the
        // list for every chunk allocates nothing; a walk inside a walk finds
        // no kept storage and makes its own.
        std::vector<PeerPtr> listed;
        listed.swap(peers_snapshot_);
        listed.assign(peers.begin(), peers.end());
        struct Keep {
            std::vector<PeerPtr>& listed;
            std::vector<PeerPtr>& kept;
            ~Keep() {
                listed.clear();  // no peer is kept alive by the copy
                kept.swap(listed);
            }
        } keep{listed, peers_snapshot_};
        for (const PeerPtr& peer : listed) visit(peer);
    }

    void CheckBacklog(const PeerPtr& peer);
    void ForgetBacklog(Peer& peer);
    void OnBacklogTimeout(const PeerPtr& peer, const std::error_code& error);

    std::chrono::milliseconds handshake_time_limit_ = HandshakeSocket::kTimeLimit;
    std::chrono::milliseconds backlog_limit_ = kBacklogLimit;
    std::function<void()> result_post_fault_;  // see SetResultPostFault
    size_t backlogged_peers_ = 0;              // listed peers over kBacklogHigh
    std::vector<std::shared_ptr<std::vector<uint8_t>>> send_buffer_pool_;
    std::vector<PeerPtr> peers_snapshot_;  // see ForEachListedPeer
};

}  // namespace kovrel
