// Which peers of a raw client (in the order of its remotes) and of a raw
// server (in the order they were listed) write to the serial port and
// receive serial data, rule by rule.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tcp/TcpRoleFixture.h"

namespace kovrel::test {
namespace {

enum class Role { client, server };

const char* role_name(Role role) {
    return role == Role::client ? "client" : "server";
}

// A started connection of the role with three listed peers, numbered in the
// order the rules count them.
class ThreePeers : public TcpRoleTest {
protected:
    void StartWith(Role role, const std::string& incoming, const std::string& outgoing) {
        role_ = role;
        const std::string access =
            fmt::format(R"(<access incoming="{}" outgoing="{}"/>)", incoming, outgoing);
        if (role == Role::client) {
            std::string remotes;
            for (int n = 0; n < 3; ++n) {
                listeners_.push_back(std::make_unique<TcpListener>());
                remotes += fmt::format(R"(<remote host="127.0.0.1" port="{}"/>)", listeners_.back()->port());
            }
            StartClient(fmt::format(R"(<client reconnect="60000">{}{}</client>)", remotes, access));
            for (const auto& listener : listeners_) peers.push_back(listener->Accept());
            ASSERT_TRUE(WaitListed(client, 3));
        } else {
            const uint16_t port = free_tcp_port();
            StartServer(fmt::format(R"(<server><local port="{}" v6="false"/>{}</server>)", port, access));
            ASSERT_EQ(ListeningPort(false), port);
            for (unsigned n = 1; n <= 3; ++n) {
                peers.push_back(TcpStream::Connect(port));
                ASSERT_TRUE(WaitListed(server, n));
            }
        }
        OpenApplication(role_name(role));
    }

    Connection& Running() { return role_ == Role::client ? static_cast<Connection&>(client) : server; }

    void SetAccess(const std::string& incoming, const std::string& outgoing) {
        Reconfigure(Running(), fmt::format(R"(<{0}><access incoming="{1}" outgoing="{2}"/></{0}>)",
                                           role_name(role_), incoming, outgoing));
    }

    // Sends from a peer and waits until the worker has read it, so that the
    // next peer's data comes after.
    void SendFrom(size_t peer, const std::string& data) {
        const size_t before = log.Count(kLogVerbose, "Received ");
        peers[peer].Send(data);
        ASSERT_TRUE(wait_until([&] { return log.Count(kLogVerbose, "Received ") > before; }));
    }

    std::vector<TcpStream> peers;

private:
    Role role_ = Role::client;
    std::vector<std::unique_ptr<TcpListener>> listeners_;
};

struct RuleCase {
    Role role;
    const char* rule;
    std::string
        expected;  // incoming: what reaches the port; outgoing: "1" for each peer that gets the packet
};

void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << role_name(c.role) << " " << c.rule;
}

std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) {
    return std::string(role_name(info.param.role)) + "_" + info.param.rule;
}

std::vector<RuleCase> for_both_roles(const std::vector<std::pair<const char*, std::string>>& rules) {
    std::vector<RuleCase> cases;
    for (Role role : {Role::client, Role::server})
        for (const auto& [rule, expected] : rules) cases.push_back({role, rule, expected});
    return cases;
}

class TcpIncomingRules : public ThreePeers, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(TcpIncomingRules, OnlyThePickedPeersReachThePort) {
    const RuleCase& rule = GetParam();
    StartWith(rule.role, rule.rule, "none");
    // The second peer first, so that "latest" settles on it.
    SendFrom(1, "2");
    SendFrom(0, "1");
    SendFrom(2, "3");
    SendFrom(1, "b");
    // Nothing else may have arrived before what "all" lets through.
    SetAccess("all", "none");
    SendFrom(0, "!");
    EXPECT_EQ(ReadSerial(rule.expected.size() + 1), rule.expected + "!");
}

INSTANTIATE_TEST_SUITE_P(
    RawTcp, TcpIncomingRules,
    ::testing::ValuesIn(
        for_both_roles({{"all", "213b"}, {"none", ""}, {"first", "1"}, {"last", "3"}, {"latest", "2b"}})),
    case_name);

class TcpOutgoingRules : public ThreePeers, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(TcpOutgoingRules, OnlyThePickedPeersGetSerialData) {
    const RuleCase& rule = GetParam();
    StartWith(rule.role, "all", rule.rule);
    SendFrom(1, "x");
    ASSERT_EQ(ReadSerial(1), "x");
    WriteSerial("packet");
    ASSERT_TRUE(wait_until([&] { return SerialBytesRead(Running()) == 6; }));
    // The sentinel goes to every peer: whoever the rule picked saw the packet first.
    SetAccess("all", "all");
    WriteSerial("end");
    for (size_t n = 0; n < 3; ++n) {
        const std::string expected = rule.expected[n] == '1' ? "packetend" : "end";
        EXPECT_EQ(peers[n].Receive(expected.size()), expected) << "peer " << n + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RawTcp, TcpOutgoingRules,
    ::testing::ValuesIn(for_both_roles(
        {{"all", "111"}, {"none", "000"}, {"first", "100"}, {"last", "001"}, {"latest", "010"}})),
    case_name);

}  // namespace
}  // namespace kovrel::test
