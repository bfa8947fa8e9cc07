/*
 * Runs the listed peers' traffic: AddPeer applies socket options and starts a loop of one read at
 * a time, whose data is decrypted and passed to OnPeerData, and which rearms unless flow control
 * holds it. SendToPeer queues data (an encrypted copy for keyed peers), and one gathered write at
 * a time drains the queue, each completion starting the next. Backlog accounting shared across
 * peers (backlogged_peers_) holds serial reads while any queue is over its mark and arms a timer
 * that drops a stuck peer. RemovePeer undoes the listing and the backlog, and closes an on-demand
 * serial port when the last peer leaves.
 */
#include "engine/tcp/TcpWorker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <asio/error.hpp>
#include <asio/write.hpp>

#include "engine/crypto/RsaKeysProvider.h"
#include "engine/handshake/LogStepResult.h"

namespace kovrel {
namespace {

// Buffers handed to one gathered write at most.
constexpr size_t kMaxGather = 16;

// A failure is returned as the errno value in the system category.
std::error_code set_option(Peer& peer, int level, int name, int value) {
    if (::setsockopt(peer.socket.native_handle(), level, name, &value, sizeof value) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

// The connection's Nagle and keepalive settings on one peer, each with its result line.
void apply_socket_options(Peer& peer, bool nagle, const KeepAliveSettings& keepalive) {
    const char* name = peer.name.c_str();
    // TCP_NODELAY is the inverse of nagle: nagle=true sets 0.
    log_step_result(name, set_option(peer, IPPROTO_TCP, TCP_NODELAY, nagle ? 0 : 1), "set nagle=%s", nagle);
    log_step_result(name, set_option(peer, SOL_SOCKET, SO_KEEPALIVE, keepalive.enabled ? 1 : 0),
                    "set keepalive.enabled=%s", keepalive.enabled);
    // Each option is tried and logged even when an earlier one failed.
    log_step_result(name, set_option(peer, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(keepalive.count)),
                    "set keepalive.count=%d", keepalive.count);
    log_step_result(name, set_option(peer, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idle)),
                    "set keepalive.idle=%d", keepalive.idle);
    log_step_result(name, set_option(peer, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.interval)),
                    "set keepalive.interval=%d", keepalive.interval);
}

}  // namespace

TcpWorker::TcpWorker(Connection* owner, std::shared_ptr<RsaKeysProvider> provider)
    : Worker(owner), keys(std::move(provider)) {}

// Peers are closed before the handshakes are ended, so their pending operations are cancelled
// first; the list is cleared last.
TcpWorker::~TcpWorker() {
    for (const PeerPtr& peer : peers) peer->Close();
    EndHandshakes();
    peers.clear();
}

void TcpWorker::AddPeer(const PeerPtr& peer) {
    // The first peer opens an on-demand serial port before it is listed.
    if (peers.empty() && WithParams([](const ConnectionParams& params) { return params.on_demand; }))
        OpenSerialPortForPeers();
    peers.push_back(peer);
    peer->listed_ = true;
    // The read size is the subclass's: 16 KiB for raw workers, 2048 otherwise.
    peer->read_buffer.resize(PeerReadSize());
    // A peer gets the connection's socket options at once, not only after they change.
    WithParams(
        [&](const ConnectionParams& params) { apply_socket_options(*peer, params.nagle, params.keepalive); });
    StartPeerRead(peer);
}

void TcpWorker::RemovePeer(const PeerPtr& peer) {
    peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
    peer->listed_ = false;
    // read_held_ is cleared so that a removed peer does not look held; StartPeerRead would refuse
    // it anyway, since listed_ is false.
    peer->read_held_ = false;
    if (IsLatest(*peer)) latest = Endpoint();
    // The backlog is forgotten before the close so that the count of backlogged peers falls and
    // serial reads can resume.
    ForgetBacklog(*peer);
    peer->Close();
    if (peers.empty() && WithParams([](const ConnectionParams& params) { return params.on_demand; }))
        CloseSerialPort();
}

void TcpWorker::OnPeerError(const PeerPtr& peer, const std::error_code&) {
    RemovePeer(peer);
}

void TcpWorker::ReportPeerError(const PeerPtr& peer, const std::error_code& error) {
    // failed_ makes OnPeerError run once even if a read and a write of the same peer both fail.
    if (peer->failed_) return;
    peer->failed_ = true;
    OnPeerError(peer, error);
}

void TcpWorker::ApplySocketOptions() {
    WithParams([this](const ConnectionParams& params) {
        for (const PeerPtr& peer : peers) apply_socket_options(*peer, params.nagle, params.keepalive);
    });
}

void TcpWorker::StartPeerRead(const PeerPtr& peer) {
    // At most one read per peer is pending at a time; removed and closed peers are not read.
    if (!peer->listed_ || peer->read_pending_ || !peer->IsOpen()) return;
    // Held while the device has not taken what came before (TCP holds the
    // sender back), and while the peer does not read what it already made us
    // answer (what it sends makes more answers).
    if (SerialQueueOverMark() || SendQueueOverMark(*peer)) {
        peer->read_held_ = true;
        return;
    }
    peer->read_held_ = false;
    peer->read_pending_ = true;
    // No read brings more than the mark: a slow device's queue stays short.
    const size_t size = std::min(peer->read_buffer.size(), SerialQueueMark());
    peer->socket.async_read_some(
        asio::buffer(peer->read_buffer.data(), size),
        [this, peer](const std::error_code& error, size_t n) { OnPeerRead(peer, error, n); });
}

void TcpWorker::OnPeerRead(const PeerPtr& peer, const std::error_code& error, size_t n) {
    // Cleared first so that the StartPeerRead at the end can start the next read.
    peer->read_pending_ = false;
    try {
        if (error) {
            ReportPeerFailure(*peer, error, "Failed to read from %s", peer->name);
            ReportPeerError(peer, error);
            return;
        }
        // Bytes are counted as received even if the peer was removed meanwhile.
        peer->bytes_received += n;
        // A read that completes after its peer was removed goes nowhere.
        if (!peer->listed_) return;
        uint8_t* data = peer->read_buffer.data();
        // Incoming data is decrypted in place with cipher 0; cipher 1 is used for what is sent.
        if (peer->ciphers) rc4_crypt((*peer->ciphers)[0], data, data, static_cast<int>(n));
        OnPeerData(peer, data, n);
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to handle data from %s: %s", peer->name, e.what());
    } catch (...) {
        Log(kLogErr, "Failed to handle data from %s: %s", peer->name, "unknown exception");
    }
    // After an error the function has already returned, so a failed peer is not read again;
    // otherwise reading resumes even if OnPeerData threw.
    try {
        StartPeerRead(peer);
    } catch (const std::exception& e) {
        Log(kLogErr, "Cannot read from %s: %s", peer->name, e.what());
    }
}

void TcpWorker::OnSerialQueueBelowMark() {
    ForEachListedPeer([this](const PeerPtr& peer) {
        // A peer held for its own send queue is held again by StartPeerRead.
        if (peer->read_held_) StartPeerRead(peer);
    });
}

size_t TcpWorker::SerialQueueLimit() const {
    // With 3 raw peers this is the mark plus 3 × 16384 bytes, so each peer's pending read always
    // fits in the queue.
    return std::max(SerialWriteQueue::kLimit, SerialQueueMark() + peers.size() * PeerReadSize());
}

SendBuffer TcpWorker::MakeSendBuffer(const uint8_t* data, size_t length) {
    std::shared_ptr<std::vector<uint8_t>> buffer = TakePoolBuffer();
    buffer->assign(data, data + length);
    return buffer;
}

std::shared_ptr<std::vector<uint8_t>> TcpWorker::TakePoolBuffer() {
    // A pooled buffer no queue holds any more is reused with its capacity.
    for (const auto& pooled : send_buffer_pool_) {
        // A use count of 1 means that only the pool holds the buffer; its kept capacity lets
        // assign avoid reallocating.
        if (pooled.use_count() == 1) return pooled;
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>();
    // Past 32 pooled buffers, new ones are not pooled and are freed when the last queue drops
    // them.
    if (send_buffer_pool_.size() < kSendBufferPoolSize) send_buffer_pool_.push_back(buffer);
    return buffer;
}

void TcpWorker::Broadcast(const SendBuffer& buffer) {
    ForEachListedPeer([&](const PeerPtr& peer) { SendToPeer(peer, buffer); });
}

void TcpWorker::SendToPeer(const PeerPtr& peer, const SendBuffer& buffer) {
    // A peer still in its handshake belongs to its thread: nothing is written to it.
    if (!peer->listed_ || !peer->IsOpen() || buffer->empty()) return;
    const size_t size = buffer->size();
    Log(kLogVerbose, "sending %d bytes to %s", size, peer->name);
    PeerSendQueue& queue = peer->send_queue;
    // Plain peers share one buffer; each keyed peer needs its own copy, because its key stream is
    // its own.
    if (!peer->ciphers) {
        queue.Push(buffer);
    } else if (size < PeerSendQueue::kCopyBelow) {
        // Encrypted in queue order, so the key stream follows the bytes on the wire.
        rc4_crypt((*peer->ciphers)[1], buffer->data(), queue.Extend(size), static_cast<int>(size));
    } else {
        std::shared_ptr<std::vector<uint8_t>> encrypted = TakePoolBuffer();
        encrypted->resize(size);
        rc4_crypt((*peer->ciphers)[1], buffer->data(), encrypted->data(), static_cast<int>(size));
        queue.Push(std::move(encrypted));
    }
    log_message(kLogVerbose, peer->name.c_str(), "In queue: %zd buffers (%zd bytes)", queue.Buffers(),
                queue.Bytes());
    CheckBacklog(peer);
    // One write per peer is under way at a time; OnPeerWritten starts the next one.
    if (!queue.Writing()) StartPeerWrite(peer);
}

void TcpWorker::StartPeerWrite(const PeerPtr& peer) {
    // Gather fills only the first entries; the empty buffers after them add nothing to the write.
    std::array<asio::const_buffer, kMaxGather> gather{};
    // Entries past the gathered ones stay empty.
    peer->send_queue.Gather(gather.data(), gather.size());
    asio::async_write(peer->socket, gather, [this, peer](const std::error_code& error, size_t n) {
        OnPeerWritten(peer, error, n);
    });
}

void TcpWorker::OnPeerWritten(const PeerPtr& peer, const std::error_code& error, size_t n) {
    try {
        if (error) {
            ReportPeerFailure(*peer, error, "Failed to send data to %s", peer->name);
            // What is still queued cannot reach the peer in order any more.
            peer->send_queue.Clear();
            ReportPeerError(peer, error);
            return;
        }
        // n is the byte count of the whole gathered write, whose entries Written then drops.
        peer->bytes_sent += n;
        peer->send_queue.Written();
        CheckBacklog(peer);
        // A peer closed by RemovePeer during the write keeps its queue but is not written again.
        if (!peer->send_queue.Empty() && peer->IsOpen()) StartPeerWrite(peer);
        // A read held for its own queue resumes once that queue is back under kBacklogHigh;
        // StartPeerRead holds it again if the serial queue is still over its mark.
        if (peer->read_held_ && !SendQueueOverMark(*peer)) StartPeerRead(peer);
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to send data to %s: %s", peer->name, e.what());
    }
}

void TcpWorker::CheckBacklog(const PeerPtr& peer) {
    // Hysteresis: the flag is set above 1 MiB and cleared below 256 KiB, and a queue between the
    // two keeps its state.
    if (!peer->backlogged_ && peer->listed_ && peer->send_queue.Memory() > kBacklogHigh) {
        peer->backlogged_ = true;
        // The serial side waits for the slowest peer rather than lose its data.
        if (backlogged_peers_++ == 0) HoldSerialReads(true);
        peer->backlog_timer_.expires_after(backlog_limit_);
        peer->backlog_timer_.async_wait(
            [this, weak = std::weak_ptr<Peer>(peer)](const std::error_code& error) {
                if (PeerPtr locked = weak.lock()) OnBacklogTimeout(locked, error);
            });
    } else if (peer->backlogged_ && peer->send_queue.Memory() < kBacklogLow) {
        ForgetBacklog(*peer);
    }
}

void TcpWorker::ForgetBacklog(Peer& peer) {
    if (!peer.backlogged_) return;
    peer.backlogged_ = false;
    // The cancelled wait completes with an error, which OnBacklogTimeout ignores.
    peer.backlog_timer_.cancel();
    if (--backlogged_peers_ == 0) HoldSerialReads(false);
}

void TcpWorker::OnBacklogTimeout(const PeerPtr& peer, const std::error_code& error) {
    // The flag check covers a timer that had already fired when the backlog cleared.
    if (error || !peer->backlogged_) return;
    try {
        Log(kLogWarning, "%s takes no data: dropped with %zd bytes queued", peer->name,
            peer->send_queue.Bytes());
        // This goes through OnPeerError, which by default removes the peer and its backlog.
        ReportPeerError(peer, std::error_code(ETIMEDOUT, std::system_category()));
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to drop %s: %s", peer->name, e.what());
    }
}

}  // namespace kovrel
