// The Telnet client: it connects to its first remote only and, when that
// peer fails, releases it and connects again like the raw client.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tcp/TcpRoleFixture.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

class TelnetClientRole : public TcpRoleTest {
protected:
    void StartTelnet(const std::string& inner) {
        StartClient(R"(<client reconnect="100"><telnet enabled="true"/>)" + inner + "</client>");
    }
};

TEST_F(TelnetClientRole, ConnectsToTheFirstRemoteAndReconnectsAfterItsPeerFails) {
    TcpListener first, second;
    StartTelnet(fmt::format(R"(<remote host="127.0.0.1" port="{}"/><remote host="127.0.0.1" port="{}"/>)",
                            first.port(), second.port()));
    EXPECT_TRUE(wait_until([&] {
        return log.Count(kLogWarning,
                         "Connecting to the node listed first. Telnet connection cannot have more "
                         "than one remote endpoint.") == 1;
    }));
    TcpStream peer = first.Accept();
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(WaitListed(client, 1));
    EXPECT_FALSE(second.Accept(200ms).Open());

    // While the peer is gone the remote is offline, never a ghost, and it is connected again.
    first.Close();
    peer.Close();
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogErr, "Failed to connect to remote host") >= 1; }));
    EXPECT_EQ(Status(client).Statuses(), std::vector<std::string>{"offline"});
    first.Reopen();
    const TcpStream again = first.Accept();
    EXPECT_TRUE(again.Open());
    EXPECT_TRUE(WaitListed(client, 1));
}

TEST_F(TelnetClientRole, AFailedHandshakeIsRetriedToo) {
    TcpListener listener;
    StartTelnet(
        fmt::format(R"(<security password="secret"/><remote host="127.0.0.1" port="{}"/>)", listener.port()));
    TcpStream silent = listener.Accept();
    ASSERT_TRUE(silent.Open());
    ASSERT_TRUE(
        wait_until([&] { return Status(client).Statuses() == std::vector<std::string>{"handshake"}; }));
    silent.Close();
    const TcpStream again = listener.Accept();
    EXPECT_TRUE(again.Open());
    EXPECT_EQ(log.Count(kLogErr, "Handshake failed"), 1u);
}

}  // namespace
}  // namespace kovrel::test
