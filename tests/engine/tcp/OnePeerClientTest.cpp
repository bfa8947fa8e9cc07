// The client role over a worker that serves one peer at a time, as the
// Telnet worker does: it connects to the first remote only and, when that
// peer fails, releases it and connects again like the raw client.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/connection/TcpConnection.h"
#include "engine/params/ElementValues.h"
#include "engine/tcp/TcpRoleFixture.h"
#include "engine/tcp/TcpWorker.h"
#include "engine/tcp/client/ClientMixin.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

// Accepts a peer only while none is listed, hands peer data straight to serial, and sends serial
// data to the first listed peer only.
class OnePeerWorker : public TcpWorker {
public:
    using TcpWorker::TcpWorker;

protected:
    // Accepting only into an empty list keeps at most one peer at a time.
    bool CanAcceptPeer() override { return peers.empty(); }
    void OnPeerData(const PeerPtr&, const uint8_t* data, size_t length) override {
        WriteToSerial(data, length);
    }
    void WriteFromSerial(const uint8_t* data, size_t length) override {
        // Serial data that arrives with no peer listed, or with zero length, is dropped rather
        // than queued.
        if (!peers.empty() && length > 0) SendToPeer(peers.front(), MakeSendBuffer(data, length));
    }
};

class OneRemoteClientWorker final : public ClientMixin<OnePeerWorker> {
public:
    using ClientMixin::ClientMixin;

protected:
    // Connects to the first remote only, which is why the test expects one warning and no connect
    // to the second listener.
    void Start() override { ConnectToFirstRemote(); }
};

class OneRemoteClient final : public TcpConnection {
public:
    explicit OneRemoteClient(std::shared_ptr<RsaKeysProvider> keys) : TcpConnection(std::move(keys)) {}

protected:
    // Without a client element, configuration succeeds and leaves the draft as it was; otherwise
    // the reconnect delay is read before the shared TCP settings.
    OperationResult ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) override {
        const pugi::xml_node client = element.child("client");
        if (!client) return OperationResult::Success();
        read_uint(client, "reconnect", draft.params.reconnect);
        return ConfigureTcp(client, draft);
    }
    void DescribeType(pugi::xml_node, SecretForm) const override {}
    std::unique_ptr<Worker> CreateWorker() override {
        return std::make_unique<OneRemoteClientWorker>(this, KeysProvider());
    }
};

class OnePeerClient : public TcpRoleTest {
protected:
    void TearDown() override {
        // Stops the connection before the base teardown runs.
        one.Stop();
        TcpRoleTest::TearDown();
    }

    OneRemoteClient one{keys};
};

TEST_F(OnePeerClient, ConnectsToTheFirstRemoteAndReconnectsAfterItsPeerFails) {
    TcpListener first, second;
    Start(one,
          fmt::format(R"(<client reconnect="100"><remote host="127.0.0.1" port="{}"/>
                              <remote host="127.0.0.1" port="{}"/></client>)",
                      first.port(), second.port()),
          "one");
    EXPECT_TRUE(wait_until([&] {
        return log.Count(kLogWarning,
                         "Connecting to the node listed first. Telnet connection cannot have more "
                         "than one remote endpoint.") == 1;
    }));
    TcpStream peer = first.Accept();
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(WaitListed(one, 1));
    // Waits 200 ms to show that the second remote is never tried.
    EXPECT_FALSE(second.Accept(200ms).Open());

    // While the peer is gone the remote is offline, never a ghost, and it is connected again.
    first.Close();
    peer.Close();
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogErr, "Failed to connect to remote host") >= 1; }));
    EXPECT_EQ(Status(one).Statuses(), std::vector<std::string>{"offline"});
    // With a reconnect delay of 100 ms, a later retry finds the reopened listener and the remote
    // is listed again.
    first.Reopen();
    EXPECT_TRUE(first.Accept().Open());
    EXPECT_TRUE(WaitListed(one, 1));
}

TEST_F(OnePeerClient, AFailedHandshakeIsRetriedToo) {
    TcpListener listener;
    Start(
        one,
        fmt::format(
            R"(<client reconnect="100"><security password="secret"/><remote host="127.0.0.1" port="{}"/></client>)",
            listener.port()),
        "one");
    TcpStream silent = listener.Accept();
    ASSERT_TRUE(silent.Open());
    // The accepted stream never answers, so the client stays in the handshake state until the test
    // closes it.
    ASSERT_TRUE(wait_until([&] { return Status(one).Statuses() == std::vector<std::string>{"handshake"}; }));
    silent.Close();
    const TcpStream again = listener.Accept();
    EXPECT_TRUE(again.Open());
    // Only one failure is logged, for the silent stream; the retry is accepted as a new
    // connection.
    EXPECT_EQ(log.Count(kLogErr, "Handshake failed"), 1u);
}

}  // namespace
}  // namespace kovrel::test
