// Peers that never read: what the worker queues for them, answers to their
// own commands or serial data in tiny packets, must stay near the send
// queue's mark in memory, and go with the peer.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tcp/TcpWorkerFixture.h"
#include "engine/tcp/TelnetWorkerFixture.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

// Above the mark, what a held peer may add: the answers to one read, or one
// serial read in packets, and the chunk being filled.
constexpr size_t kAllowed = TcpWorker::kBacklogHigh + 256 * 1024;

// Small kernel buffers towards the peer, so that what it does not read piles
// up in the worker; the other way keeps its size, so that its input flows.
void shrink_buffers(int ours, int theirs) {
    const int small = 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// The most memory any listed peer's send queue took, sampled while the loop runs.
struct QueueWatch {
    const std::vector<TcpWorker::PeerPtr>& peers;
    size_t peak = 0;
    size_t Sample() {
        for (const auto& peer : peers) peak = std::max<size_t>(peak, peer->send_queue.Memory());
        return peak;
    }
};

// Weak references to the listed peers, to see that nothing keeps them once they are gone.
std::vector<std::weak_ptr<Peer>> watch(const std::vector<TcpWorker::PeerPtr>& peers) {
    return {peers.begin(), peers.end()};
}

bool all_gone(const std::vector<std::weak_ptr<Peer>>& peers) {
    return std::all_of(peers.begin(), peers.end(), [](const auto& peer) { return peer.expired(); });
}

struct TelnetFloodCase {
    const char* name;
    bool client;                   // the worker's role
    std::vector<uint8_t> command;  // sent over and over; each one is answered
};

void PrintTo(const TelnetFloodCase& c, std::ostream* out) {
    *out << c.name;
}

class TelnetFlood : public TelnetWorkerFixture, public ::testing::WithParamInterface<TelnetFloodCase> {};

TEST_P(TelnetFlood, AnswersToAPeerThatNeverReadsStayNearTheMark) {
    const TelnetFloodCase& c = GetParam();
    MakeWorker(dir / "ttyV0", true);
    worker->client = c.client;
    worker->OpenSerialPort();
    const size_t remote = Connect();
    ASSERT_TRUE(RunUntil([&] { return worker->peers.size() == 1; }));
    shrink_buffers(worker->peers.front()->socket.native_handle(), remotes[remote].fd());
    log_level.store(kLogInfo);  // a line per answer would cost more than the answers

    std::vector<uint8_t> block;
    while (block.size() < 4096) block.insert(block.end(), c.command.begin(), c.command.end());
    QueueWatch queues{worker->peers};
    size_t sent = 0;
    // Long enough for a worker that reads on to queue megabytes of answers.
    RunUntil(
        [&] {
            const ssize_t n = ::write(remotes[remote].fd(), block.data(), block.size());
            if (n > 0) sent += static_cast<size_t>(n);
            return queues.Sample() > 16 * kAllowed;
        },
        3s);
    EXPECT_GT(queues.peak, TcpWorker::kBacklogHigh) << "the answers reached the mark";
    EXPECT_LE(queues.peak, kAllowed) << "after " << sent << " bytes of commands";
    EXPECT_EQ(worker->peers.size(), 1u) << "held, not dropped";

    const auto listed = watch(worker->peers);
    remotes[remote].Reset();
    EXPECT_TRUE(RunUntil([&] { return all_gone(listed); })) << "the peer and its queue are freed";
}

constexpr uint8_t kIac = 255;
constexpr uint8_t kAyt = 246;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kComPort = 44;

std::vector<uint8_t> baud_rate_query(uint8_t code) {
    return {kIac, kSb, kComPort, code, 0, 0, 0, 0, kIac, kSe};
}

INSTANTIATE_TEST_SUITE_P(
    PeerFlood, TelnetFlood,
    ::testing::Values(TelnetFloodCase{"are_you_there_at_the_server", false, {kIac, kAyt}},
                      TelnetFloodCase{"are_you_there_at_the_client", true, {kIac, kAyt}},
                      TelnetFloodCase{"baud_rate_query_at_the_server", false, baud_rate_query(1)},
                      TelnetFloodCase{"baud_rate_query_at_the_client", true, baud_rate_query(101)}),
    [](const auto& test) { return std::string(test.param.name); });

struct PacketFloodCase {
    const char* name;
    bool encrypted;
};

void PrintTo(const PacketFloodCase& c, std::ostream* out) {
    *out << c.name;
}

class PacketFlood : public TcpWorkerFixture, public ::testing::WithParamInterface<PacketFloodCase> {};

TEST_P(PacketFlood, OneBytePacketsForPeersThatNeverReadStayNearTheMark) {
    MakeWorker("", "<packets bytes=\"1\"/>");
    constexpr size_t kPeers = 2;
    std::vector<std::unique_ptr<TcpStream>> clients;
    for (size_t n = 0; n < kPeers; ++n) {
        clients.push_back(Connect());
        shrink_buffers(worker->peers.back()->socket.native_handle(), clients.back()->fd());
    }
    if (GetParam().encrypted) {
        // Keyed as a handshake would key them: the encrypted copies are the peers' own.
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (const auto& peer : worker->peers) {
            peer->ciphers = std::make_unique<Rc4Pair>();
            for (Rc4State& state : *peer->ciphers) ASSERT_TRUE(rc4_set_key(state, key, sizeof key));
        }
    }
    log_level.store(kLogInfo);  // a line per packet would cost more than the packets

    const int app = Application();
    // Never blocks in a write, so that the writer sees the stop while nobody reads.
    fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
    const std::string data = stream_pattern(0, 3 * 1024 * 1024);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size() && !stop) {
            pollfd ready{app, POLLOUT, 0};
            if (poll(&ready, 1, 50) != 1) continue;
            const ssize_t n = write(app, data.data() + done, std::min<size_t>(4096, data.size() - done));
            if (n > 0) done += static_cast<size_t>(n);
        }
    });
    QueueWatch queues{worker->peers};
    RunUntil([&] { return queues.Sample() > 16 * kAllowed; }, 4s);
    stop = true;
    writer.join();
    EXPECT_GT(queues.peak, TcpWorker::kBacklogHigh) << "the packets reached the mark";
    EXPECT_LE(queues.peak, kAllowed);

    const auto listed = watch(worker->peers);
    for (auto& client : clients) client->Reset();
    EXPECT_TRUE(RunUntil([&] { return all_gone(listed); })) << "the peers and their queues are freed";
}

INSTANTIATE_TEST_SUITE_P(PeerFlood, PacketFlood,
                         ::testing::Values(PacketFloodCase{"plain", false},
                                           PacketFloodCase{"encrypted", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kovrel::test
