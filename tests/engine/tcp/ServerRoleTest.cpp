// The raw server against clients made by the test on loopback.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tcp/TcpRoleFixture.h"
#include "engine/log/Loggable.h"
#include "engine/tcp/server/AbstractServer.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

class ServerRole : public TcpRoleTest {
protected:
    // A started server listening on IPv4 only; returns its port.
    uint16_t StartV4(const std::string& attributes = "", const std::string& children = "") {
        port = free_tcp_port();
        StartServer(fmt::format(R"(<server {}><local port="{}" v6="false"/>{}</server>)", attributes, port,
                                children));
        EXPECT_EQ(ListeningPort(false), port);
        return port;
    }

    // Connects a client and waits until the server lists it as peer number `listed`.
    TcpStream Join(unsigned listed) {
        TcpStream stream = TcpStream::Connect(port);
        EXPECT_TRUE(stream.Open());
        EXPECT_TRUE(WaitListed(server, listed));
        return stream;
    }

    uint16_t port = 0;
};

TEST_F(ServerRole, ListsPeersInOrderAndReportsTheLatestSender) {
    StartV4();
    TcpStream first = Join(1);
    TcpStream second = Join(2);
    OpenApplication("server");
    second.Send("2");
    EXPECT_EQ(ReadSerial(1), "2");
    WriteSerial("all");
    EXPECT_EQ(first.Receive(3), "all");
    EXPECT_EQ(second.Receive(3), "all");

    const std::vector<PeerRow> expected{
        {loopback(first.LocalPort()), port, 0, 3, ""},
        {loopback(second.LocalPort()), port, 1, 3, "latest"},
    };
    PeerTable table;
    EXPECT_TRUE(wait_until([&] { return (table = Status(server)).peers == expected; }))
        << ::testing::PrintToString(table.peers);
    EXPECT_EQ(table.conn_count, 2u);
    EXPECT_EQ(log.Count(kLogInfo, "Incoming connection from " + loopback(second.LocalPort())), 1u);
}

TEST_F(ServerRole, AHandshakeUnderWayIsReportedAfterTheListedPeers) {
    StartV4("", R"(<security password="secret"/>)");
    // The handshake waits for a toss this client never sends.
    TcpStream silent = TcpStream::Connect(port);
    PeerTable table;
    ASSERT_TRUE(wait_until([&] { return (table = Status(server)).peers.size() == 1; }));
    EXPECT_EQ(table.conn_count, 0u);
    EXPECT_EQ(table.peers[0], (PeerRow{loopback(silent.LocalPort()), port, 0, 0, "handshake"}));
}

TEST_F(ServerRole, RefusesAConnectionBeyondMaxClientsOnArrival) {
    StartV4(R"(maxclients="2")");
    TcpStream first = Join(1);
    TcpStream second = Join(2);
    TcpStream third = TcpStream::Connect(port);
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(log.Count(kLogInfo, "Client limit reached. Cannot accept peer " + loopback(third.LocalPort())),
              1u);
    EXPECT_EQ(Status(server).conn_count, 2u);
}

TEST_F(ServerRole, LoweringMaxClientsClosesTheLaterPeersAndForgetsTheLatest) {
    StartV4(R"(maxclients="5")");
    std::vector<TcpStream> clients;
    for (unsigned n = 1; n <= 4; ++n) clients.push_back(Join(n));
    OpenApplication("server");
    clients[3].Send("4");
    ASSERT_EQ(ReadSerial(1), "4");

    Reconfigure(server, R"(<server maxclients="2"/>)");
    EXPECT_TRUE(clients[2].WaitClosed());
    EXPECT_TRUE(clients[3].WaitClosed());
    for (size_t n : {2, 3}) {
        const std::string name = loopback(clients[n].LocalPort());
        EXPECT_TRUE(wait_until([&] { return CountTagged(name, "Closed") == 1; })) << name;
    }
    const PeerTable table = Status(server);
    EXPECT_EQ(table.conn_count, 2u);
    EXPECT_EQ(table.Statuses(), (std::vector<std::string>{"", ""}));
    // The first two stay and still get serial data.
    WriteSerial("kept");
    EXPECT_EQ(clients[0].Receive(4), "kept");
    EXPECT_EQ(clients[1].Receive(4), "kept");
}

TEST_F(ServerRole, ChangedSocketOptionsReachTheListedPeers) {
    StartV4();
    TcpStream peer = Join(1);
    const std::string name = loopback(peer.LocalPort());
    ASSERT_TRUE(wait_until([&] { return CountTagged(name, "set nagle=true OK") == 1; }));
    Reconfigure(server, R"(<server nagle="false"><keepalive idle="30"/></server>)");
    EXPECT_TRUE(wait_until([&] { return CountTagged(name, "set nagle=false OK") == 1; }));
    EXPECT_TRUE(wait_until([&] { return CountTagged(name, "set keepalive.idle=30 OK") == 1; }));
}

TEST_F(ServerRole, ClosingTheLastPeerByTheLimitClosesAnOnDemandPort) {
    StartV4(R"(ondemand="true")");
    TcpStream peer = Join(1);
    // The port opens for the first peer, so the application finds the link.
    OpenApplication("server");
    Reconfigure(server, R"(<server maxclients="0"/>)");
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(wait_until([&] { return access((dir / "server").c_str(), F_OK) != 0; }));
    EXPECT_EQ(Status(server).conn_count, 0u);
}

struct FamilyCase {
    const char* v6;  // the attribute, or null when absent
    bool takes_v6;
    bool takes_v4;
};

void PrintTo(const FamilyCase& c, std::ostream* out) {
    *out << "v6 " << (c.v6 ? c.v6 : "absent");
}

class ServerFamilies : public TcpRoleTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(ServerFamilies, ListenOnTheFamiliesTheFlagAsksFor) {
    const FamilyCase& family = GetParam();
    const uint16_t port = free_tcp_port();
    const std::string v6 = family.v6 ? fmt::format(R"( v6="{}")", family.v6) : "";
    StartServer(fmt::format(R"(<server><local port="{}"{}/></server>)", port, v6));
    const unsigned listeners = unsigned{family.takes_v6} + unsigned{family.takes_v4};
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogDebug, "listening on ") >= listeners; }));
    EXPECT_EQ(log.Count(kLogInfo, fmt::format("Starting v6 acceptor for :{}", port)),
              family.takes_v6 ? 1u : 0u);
    EXPECT_EQ(log.Count(kLogInfo, fmt::format("Starting v4 acceptor for :{}", port)),
              family.takes_v4 ? 1u : 0u);

    TcpStream over_v6 = TcpStream::Connect(port, true);
    TcpStream over_v4 = TcpStream::Connect(port, false);
    EXPECT_EQ(over_v6.Open(), family.takes_v6);
    EXPECT_EQ(over_v4.Open(), family.takes_v4);
    EXPECT_TRUE(WaitListed(server, listeners));
    if (family.takes_v6) {
        EXPECT_EQ(log.Count(kLogInfo, fmt::format("Incoming connection from [::1]:{}", over_v6.LocalPort())),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(ServerRole, ServerFamilies,
                         ::testing::Values(FamilyCase{nullptr, true, true}, FamilyCase{"true", true, false},
                                           FamilyCase{"false", false, true}),
                         [](const auto& test_case) {
                             return std::string("v6_") + (test_case.param.v6 ? test_case.param.v6 : "absent");
                         });

struct SlotCase {
    const char* name;
    const char* v6;  // the attribute, or null when absent
    bool over_v6;    // the family the clients connect over
};

void PrintTo(const SlotCase& c, std::ostream* out) {
    *out << c.name;
}

class HandshakeSlots : public ServerRole, public ::testing::WithParamInterface<SlotCase> {};

// A listener of the other family that waits for arrivals takes no slot.
TEST_P(HandshakeSlots, OneFamilyTakesEverySlotAndLaterArrivalsWaitInTheBacklog) {
    const SlotCase& slots = GetParam();
    port = free_tcp_port();
    const std::string v6 = slots.v6 ? fmt::format(R"( v6="{}")", slots.v6) : "";
    StartServer(
        fmt::format(R"(<server><local port="{}"{}/><security password="secret"/></server>)", port, v6));
    const std::string host = slots.over_v6 ? "[::1]:" : "127.0.0.1:";
    std::vector<TcpStream> silent;
    for (size_t n = 0; n < AbstractServer::kMaxHandshakes; ++n)
        silent.push_back(TcpStream::Connect(port, slots.over_v6));
    ASSERT_TRUE(wait_until([&] { return Status(server).peers.size() == AbstractServer::kMaxHandshakes; }))
        << Status(server).peers.size() << " handshakes";
    TcpStream waiting = TcpStream::Connect(port, slots.over_v6);
    const std::string arrival = "Incoming connection from " + host + std::to_string(waiting.LocalPort());
    // Given time to be taken in, it is neither accepted nor closed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.Count(kLogInfo, arrival), 0u);
    EXPECT_FALSE(waiting.WaitClosed(1ms));
    // One handshake ends: the first arrival in the backlog takes its slot.
    silent.front().Close();
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogInfo, arrival) == 1; }));
    EXPECT_TRUE(wait_until([&] { return Status(server).peers.size() == AbstractServer::kMaxHandshakes; }));
    EXPECT_FALSE(waiting.WaitClosed(1ms));
    EXPECT_EQ(log.Count(kLogInfo, "Client limit reached"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerRole, HandshakeSlots,
                         ::testing::Values(SlotCase{"v4_only", "false", false},
                                           SlotCase{"dual_stack_over_v4", nullptr, false},
                                           SlotCase{"dual_stack_over_v6", nullptr, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Fills the descriptor table of the process while it lives.
class FullDescriptorTable {
public:
    FullDescriptorTable() : spare_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        // The sanitizers check a dynamic type once, through a pipe of their
        // own: let them meet the types of an error line while they still can.
        struct WarmUp final : Loggable {
            const char* Name() const override { return "warm-up"; }
        } warm_up;
        warm_up.CheckError(std::error_code(EMFILE, std::system_category()), "%s", "descriptors");
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(spare_)) >= 0;) taken_.push_back(fd);
    }
    ~FullDescriptorTable() {
        // The limit goes up first, so that many descriptors free at once: closing
        // one at a time would let an accept take the only free one, and the
        // sanitizers' own pipe would then fail.
        setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : taken_) close(fd);
        close(spare_);
    }

private:
    int spare_;
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(ServerRole, KeepsTheReservedDescriptorsAndAcceptsOnceTheyAreFree) {
    StartV4();
    TcpStream waiting(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(waiting.Open());
    {
        FullDescriptorTable full;
        ASSERT_EQ(TcpStream::connect_to(waiting.fd(), port, false), 0);
        ASSERT_TRUE(wait_until([&] { return log.Count(kLogWarning, "Not accepting while") >= 1; }));
        std::this_thread::sleep_for(600ms);
        // One line for the whole shortage, and no accept tried into the reserve
        // but the one already under way when the table filled.
        EXPECT_EQ(log.Count(kLogWarning, "Not accepting while"), 1u);
        EXPECT_LE(log.Count(kLogErr, "Accept failed"), 1u);
    }
    EXPECT_TRUE(WaitListed(server, 1));
    EXPECT_EQ(log.Count(kLogInfo, "Incoming connection from " + loopback(waiting.LocalPort())), 1u);
}

}  // namespace
}  // namespace kovrel::test
