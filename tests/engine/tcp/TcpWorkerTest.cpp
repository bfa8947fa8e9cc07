// The TCP worker core with real loopback peers and a real virtual port.

#include <netinet/tcp.h>

#include <atomic>
#include <new>
#include <sstream>
#include <thread>

#include <asio/error.hpp>

#include "engine/serial/SerialWriteTimeout.h"
#include "engine/tcp/TcpWorkerFixture.h"
#include "support/Python.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

std::string peer_text(const TcpStream& client) {
    return "127.0.0.1:" + std::to_string(client.LocalPort());
}

// A small send buffer on our end, so that what a peer does not read piles up
// in our queue rather than in the kernel.
void shrink_send_buffer(int peer) {
    const int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

class TcpWorkerTest : public TcpWorkerFixture {};

TEST_F(TcpWorkerTest, OnDemandPortFollowsThePeersAndDataFlowsBothWays) {
    MakeWorker("ondemand=\"true\"");
    EXPECT_EQ(worker->port(), nullptr);

    auto first = Connect();
    ASSERT_NE(worker->port(), nullptr) << "opened before the first peer is read";
    first->Send("hello");
    EXPECT_EQ(Collect(Application(), 5), "hello");
    EXPECT_EQ(worker->latest.port(), first->LocalPort())
        << "the first accepted chunk fixes the latest sender";
    ASSERT_EQ(write(Application(), "world", 5), 5);
    EXPECT_EQ(Collect(first->fd(), 5), "world");

    // The remote ends its stream: one read failure line, then the peer goes and the port with it.
    const std::string name = peer_text(*first);
    first->Close();
    ASSERT_TRUE(RunUntil([&] { return worker->peers.empty(); }));
    EXPECT_EQ(log.Count(kLogErr, "Failed to read from " + name), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "Closed"), 1u);
    EXPECT_EQ(worker->latest.port(), 0) << "cleared with its peer";
    EXPECT_EQ(worker->port(), nullptr);

    close(application);
    application = -1;
    auto second = Connect();
    EXPECT_NE(worker->port(), nullptr) << "the next peer opens it again";
}

TEST_F(TcpWorkerTest, RefusedIncomingDataIsDroppedAndFixesNoSender) {
    MakeWorker();
    worker->accept_incoming = false;
    auto client = Connect();
    Application();
    client->Send("ignored");
    ASSERT_TRUE(RunUntil([&] { return worker->peers.front()->bytes_received == 7; }));
    EXPECT_EQ(Collect(Application(), 1, 200ms), "");
    EXPECT_EQ(worker->latest.port(), 0);
}

TEST_F(TcpWorkerTest, BroadcastReachesPlainPeersAndAKeyedOneEncryptedForItAlone) {
    MakeWorker("", "<security encrypt=\"true\"/>");
    // Two plain peers: with encryption on, our end needs a key exchange, so
    // these are listed by hand-made plain handshakes of their own connection.
    Configure("", "<security encrypt=\"false\"/>");
    auto plain1 = Connect();
    auto plain2 = Connect();
    Configure("", "<security encrypt=\"true\"/>");

    // The keyed peer is independent: it speaks the wire format from its own
    // reading, sends 3000 bytes and expects 2500 back, each under RC4.
    std::ostringstream settings;
    settings << "{\"port\": " << listen_port() << ", \"encrypt\": true, \"password\": \"\"}";
    const std::string here = __FILE__;
    const std::string script = "import sys\nsys.path.insert(0, '" + here.substr(0, here.rfind('/')) +
                               "/../handshake')\nimport handshake_peer\nhandshake_peer.main()\n";
    std::string report;
    std::thread python([&] {
        try {
            report = run_python(script, settings.str());
        } catch (const std::exception& e) {
            report = e.what();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return worker->peers.size() == 3; }, 60s));
    EXPECT_NE(worker->peers.back()->ciphers, nullptr);

    std::string from_keyed(3000, '\0');
    for (size_t i = 0; i < from_keyed.size(); ++i) from_keyed[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    EXPECT_EQ(Collect(Application(), 3000, 60s), from_keyed) << "decrypted before the port";

    std::string to_all(2500, '\0');
    for (size_t i = 0; i < to_all.size(); ++i) to_all[i] = static_cast<char>((i * 31 + 11) & 0xFF);
    ASSERT_EQ(write(Application(), to_all.data(), to_all.size()), static_cast<ssize_t>(to_all.size()));
    EXPECT_EQ(Collect(plain1->fd(), 2500), to_all);
    EXPECT_EQ(Collect(plain2->fd(), 2500), to_all);
    ASSERT_TRUE(RunUntil([&] { return worker->peers.back()->bytes_sent == 2500; }));

    // Closing our end lets the peer finish and report.
    DestroyWorker();
    python.join();
    EXPECT_NE(report.find("data=ok"), std::string::npos) << report;
    EXPECT_NE(report.find("wire_plain=0"), std::string::npos) << report;
}

TEST_F(TcpWorkerTest, SlowDeviceHoldsThePeerInsteadOfDroppingItsData) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    auto client = Connect();
    Application();  // holds the port open but reads nothing yet
    const std::string sent = stream_pattern(0, 4 * 1024 * 1024);
    std::thread sender([&] {
        try {
            client->Send(sent);
        } catch (const std::exception&) {
            // Reported below as data that never arrived.
        }
    });
    // The worker stops reading the peer near the queue's mark; TCP holds the sender.
    EXPECT_TRUE(RunUntil([&] { return worker->SerialQueueSize() >= worker->SerialQueueMark(); }));
    EXPECT_EQ(Collect(Application(), sent.size(), 120s), sent);
    shutdown(client->fd(), SHUT_RDWR);  // frees the sender should the test have failed
    sender.join();
    EXPECT_EQ(worker->bytes_dropped, 0u);
    set_serial_write_timeout_ms(kDefaultSerialWriteTimeoutMs);
}

// Two peers; one reads only after a pause or never. The other must get every
// byte in order either way, and the serial side must not lose any.
struct BacklogCase {
    const char* name;
    bool slow_reads_later;  // false: it never reads and is dropped
};

void PrintTo(const BacklogCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerBacklog : public TcpWorkerFixture, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(PeerBacklog, OtherPeersGetEverythingAndNothingIsLost) {
    const BacklogCase& c = GetParam();
    MakeWorker();
    worker->SetBacklogLimit(c.slow_reads_later ? 120s : 1s);
    auto reader = Connect();
    auto slow = Connect();
    shrink_send_buffer(worker->peers.back()->socket.native_handle());

    const std::string sent = stream_pattern(0, 4 * 1024 * 1024);
    const int app = Application();
    std::thread writer([&] {
        size_t done = 0;
        while (done < sent.size()) {
            const ssize_t n = write(app, sent.data() + done, std::min<size_t>(65536, sent.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    std::string at_reader;
    std::string at_slow;
    bool held = false;
    RunUntil(
        [&] {
            char chunk[65536];
            ssize_t n;
            while ((n = recv_or_read(reader->fd(), chunk, sizeof chunk)) > 0)
                at_reader.append(chunk, static_cast<size_t>(n));
            held |= worker->peers.size() == 2 &&
                    worker->peers.back()->send_queue.Memory() > TcpWorker::kBacklogHigh;
            if (c.slow_reads_later && held) {
                while ((n = recv_or_read(slow->fd(), chunk, sizeof chunk)) > 0)
                    at_slow.append(chunk, static_cast<size_t>(n));
            }
            return at_reader.size() >= sent.size() && (!c.slow_reads_later || at_slow.size() >= sent.size());
        },
        180s);
    writer.join();
    EXPECT_TRUE(held) << "the slow peer's queue passed the mark";
    EXPECT_EQ(at_reader, sent);
    if (c.slow_reads_later) {
        EXPECT_EQ(at_slow, sent);
        EXPECT_EQ(worker->peers.size(), 2u);
    } else {
        EXPECT_EQ(worker->peers.size(), 1u);
        EXPECT_EQ(log.Count(kLogWarning, peer_text(*slow) + " takes no data"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(TcpWorker, PeerBacklog,
                         ::testing::Values(BacklogCase{"SlowPeerCatchesUp", true},
                                           BacklogCase{"StuckPeerIsDropped", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(TcpWorkerTest, AResetPeerIsReportedOnceWhateverIsQueued) {
    MakeWorker();
    auto client = Connect();
    const Peer* peer = worker->peers.front().get();
    shrink_send_buffer(worker->peers.front()->socket.native_handle());
    const std::string chunk = stream_pattern(0, 600000);
    const int app = Application();
    std::thread writer([&] { EXPECT_EQ(write(app, chunk.data(), chunk.size()), 600000); });
    EXPECT_TRUE(RunUntil([&] { return worker->peers.front()->send_queue.Buffers() > 1; }));
    client->Reset();
    ASSERT_TRUE(RunUntil([&] { return worker->peers.empty(); }));
    // Let every completion still pending run.
    RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(worker->errors[peer], 1);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 1u) << log.TextAtOrBelow(kLogErr);
    Collect(app, 0, 0ms);
    writer.join();
}

TEST_F(TcpWorkerTest, FailedHandshakeNeverListsThePeer) {
    MakeWorker("", "<security encrypt=\"true\"/>");
    auto client = Connect(false);
    client->Close();
    ASSERT_TRUE(RunUntil([&] { return worker->handshakes.empty(); }));
    EXPECT_TRUE(worker->peers.empty());
    EXPECT_EQ(log.Count(kLogErr, "Handshake failed"), 1u);
    EXPECT_EQ(worker->errors.size(), 1u);
}

// The first posts of a handshake's result fail, as they would out of memory.
TEST_F(TcpWorkerTest, AHandshakeWhoseResultFailsToPostStillLeavesTheList) {
    MakeWorker();
    std::atomic<int> failures{3};
    worker->SetResultPostFault([&failures] {
        if (failures.fetch_sub(1) > 0) throw std::bad_alloc();
    });
    auto first = Connect();
    auto second = Connect();
    EXPECT_TRUE(worker->handshakes.empty());
    EXPECT_EQ(worker->peers.size(), 2u);
    EXPECT_EQ(log.Count(kLogErr, "Cannot hand the handshake's result over"), 1u);
}

TEST_F(TcpWorkerTest, StoppingEndsHandshakesAtOnce) {
    MakeWorker("", "<security encrypt=\"true\" password=\"secret\"/>");
    std::vector<std::unique_ptr<TcpStream>> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(Connect(false));
    ASSERT_EQ(worker->handshakes.size(), 5u);
    // The handshakes wait for tosses that never come, with a 30 s limit.
    const auto start = std::chrono::steady_clock::now();
    DestroyWorker();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    for (auto& client : silent) EXPECT_TRUE(client->WaitClosed());
}

TEST_F(TcpWorkerTest, PeersGetTheSocketOptionsWhenTheyJoinAndWhenTheyChange) {
    MakeWorker("nagle=\"false\"");
    auto client = Connect();
    const auto nodelay = [&] {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(worker->peers.front()->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
        return value;
    };
    EXPECT_EQ(nodelay(), 1);
    EXPECT_EQ(log.Count(kLogDebug, "set nagle=false OK"), 1u);
    Configure("nagle=\"true\"", "<keepalive idle=\"30\"/>");
    worker->ApplySocketOptions();
    EXPECT_EQ(nodelay(), 0);
    // Five lines at the join, five more at the change.
    for (const char* line : {"set nagle=true OK", "set keepalive.idle=30 OK"})
        EXPECT_EQ(log.Count(kLogDebug, line), 1u) << line;
    for (const char* line :
         {"set keepalive.enabled=true OK", "set keepalive.count=9 OK", "set keepalive.interval=1 OK"})
        EXPECT_EQ(log.Count(kLogDebug, line), 2u) << line;
}

}  // namespace
}  // namespace kovrel::test
