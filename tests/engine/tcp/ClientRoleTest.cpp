// The raw client against listeners made by the test on loopback.

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "engine/tcp/TcpRoleFixture.h"
#include "engine/lookup/HostLookup.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

std::string remote(uint16_t port) {
    return fmt::format(R"(<remote host="127.0.0.1" port="{}"/>)", port);
}

// A port nobody listens on (for as long as nobody else takes it).
uint16_t closed_port() {
    TcpListener listener;
    return listener.port();
}

class ClientRole : public TcpRoleTest {
protected:
    void TearDown() override {
        TcpRoleTest::TearDown();
        HostLookup::SetLookupFunction(nullptr);
    }
};

TEST_F(ClientRole, CarriesDataBothWaysAndReportsEveryRemote) {
    TcpListener a, b;
    const uint16_t c = closed_port();
    StartClient(fmt::format(R"(<client reconnect="60000">{}{}{}</client>)", remote(a.port()),
                            remote(b.port()), remote(c)));
    TcpStream to_a = a.Accept();
    TcpStream to_b = b.Accept();
    ASSERT_TRUE(to_a.Open() && to_b.Open());
    ASSERT_TRUE(WaitListed(client, 2));
    OpenApplication("client");

    WriteSerial("to both");
    EXPECT_EQ(to_a.Receive(7), "to both");
    EXPECT_EQ(to_b.Receive(7), "to both");
    to_b.Send("from b");
    EXPECT_EQ(ReadSerial(6), "from b");

    const std::vector<PeerRow> expected{
        {loopback(a.port()), to_a.RemotePort(), 0, 7, ""},
        {loopback(b.port()), to_b.RemotePort(), 6, 7, "latest"},
        {loopback(c), 0, 0, 0, "offline"},
    };
    PeerTable table;
    EXPECT_TRUE(wait_until([&] { return (table = Status(client)).peers == expected; }))
        << ::testing::PrintToString(table.peers);
    EXPECT_EQ(table.conn_count, 2u);
    const std::string refused = fmt::format("127.0.0.1:{} | Failed to connect to remote host", c);
    EXPECT_TRUE(wait_until([&] { return log.Count(kLogErr, refused) == 1; }));
    EXPECT_EQ(log.Count(kLogDebug, fmt::format("127.0.0.1:{} => 127.0.0.1:{}", a.port(), a.port())), 1u);
}

TEST_F(ClientRole, ReconnectsOnceThePeerIsGoneAndTheListenerIsBack) {
    TcpListener listener;
    const std::string resolving = fmt::format("Resolving 127.0.0.1:{}", listener.port());
    StartClient(fmt::format(R"(<client reconnect="100">{}</client>)", remote(listener.port())));
    TcpStream first = listener.Accept();
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(WaitListed(client, 1));

    listener.Close();
    first.Close();
    // Two failed attempts, of which only the first is logged.
    EXPECT_TRUE(wait_until([&] { return log.Count(kLogDebug, resolving) >= 3; }));
    EXPECT_EQ(log.Count(kLogErr, "Failed to connect to remote host"), 1u);
    EXPECT_EQ(Status(client).Statuses(), std::vector<std::string>{"offline"});

    listener.Reopen();
    TcpStream second = listener.Accept();
    ASSERT_TRUE(second.Open());
    EXPECT_TRUE(WaitListed(client, 1));
    EXPECT_GE(log.Count(kLogDebug, resolving), 3u);
}

// Taking the lookup's result fails (its log line throws, as a log call that
// runs out of memory would): the remote counts as failed and is tried again.
TEST_F(ClientRole, ARemoteWhoseLookupResultCannotBeTakenIsTriedAgain) {
    TcpListener listener;
    log.FailNextLine(fmt::format("=> 127.0.0.1:{}", listener.port()));
    StartClient(fmt::format(R"(<client reconnect="50">{}</client>)", remote(listener.port())));
    TcpStream peer = listener.Accept();
    ASSERT_TRUE(peer.Open());
    EXPECT_EQ(log.Count(kLogErr,
                        fmt::format("127.0.0.1:{} | Failed to use the lookup's result: ", listener.port())),
              1u);
    EXPECT_EQ(log.Count(kLogDebug, "Resolving "), 2u);
}

TEST_F(ClientRole, WithReconnectZeroNothingIsTriedAgain) {
    TcpListener listener;
    const uint16_t refusing = closed_port();
    StartClient(
        fmt::format(R"(<client reconnect="0">{}{}</client>)", remote(listener.port()), remote(refusing)));
    TcpStream peer = listener.Accept();
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(WaitListed(client, 1));
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogErr, "Failed to connect to remote host") == 1; }));

    // The listed peer goes away too.
    peer.Close();
    ASSERT_TRUE(wait_until([&] { return Status(client).conn_count == 0; }));
    EXPECT_FALSE(listener.Accept(500ms).Open());
    EXPECT_EQ(log.Count(kLogErr, "Failed to connect to remote host"), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "Resolving "), 2u);
    EXPECT_EQ(Status(client).Statuses(), (std::vector<std::string>{"offline", "offline"}));
}

TEST_F(ClientRole, AHandshakeUnderWayIsReportedUncountedAndItsFailureRetried) {
    TcpListener listener;
    // With a password the handshake waits for a toss this listener never sends.
    StartClient(fmt::format(R"(<client reconnect="100"><security password="secret"/>{}</client>)",
                            remote(listener.port())));
    TcpStream silent = listener.Accept();
    ASSERT_TRUE(silent.Open());
    PeerTable table;
    ASSERT_TRUE(wait_until(
        [&] { return (table = Status(client)).Statuses() == std::vector<std::string>{"handshake"}; }));
    EXPECT_EQ(table.conn_count, 0u);
    EXPECT_EQ(table.peers[0].endpoint, loopback(listener.port()));
    EXPECT_EQ(table.peers[0].port, silent.RemotePort());

    silent.Close();
    EXPECT_TRUE(wait_until([&] { return log.Count(kLogErr, "Handshake failed") == 1; }));
    EXPECT_TRUE(listener.Accept().Open());
}

TEST_F(ClientRole, ARefusedPasswordIsNotRetried) {
    const uint16_t port = free_tcp_port();
    StartServer(
        fmt::format(R"(<server><local port="{}" v6="false"/><security password="one"/></server>)", port));
    ASSERT_NE(ListeningPort(false), 0);
    StartClient(
        fmt::format(R"(<client reconnect="100"><security password="two"/>{}</client>)", remote(port)));
    // Both ends refuse the other's proof, without a failed-handshake line.
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogWarning, "Handshake password") == 2; }));
    ASSERT_TRUE(wait_until([&] { return Status(client).Statuses() == std::vector<std::string>{"offline"}; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.Count(kLogDebug, "Resolving "), 1u);
    EXPECT_EQ(log.Count(kLogErr, "Handshake failed"), 0u);
    EXPECT_EQ(Status(server).peers.size(), 0u);
}

// A remote whose handshakes keep failing for one reason gets their step lines
// at debug only; a handshake that fails for another reason keeps them.
TEST_F(ClientRole, AHandshakeFailingForANewReasonKeepsItsStepWarning) {
    TcpListener listener;
    StartClient(fmt::format(R"(<client reconnect="50"><security encrypt="true"/>{}</client>)",
                            remote(listener.port())));
    // Each connection is ended once its toss has come, so that the close is
    // no reset: twice an end of file, then a reset.
    const auto end_after_toss = [&](bool reset) {
        TcpStream peer = listener.Accept();
        ASSERT_TRUE(peer.Open());
        ASSERT_EQ(peer.Receive(4).size(), 4u);
        if (reset) peer.Reset();
    };
    end_after_toss(false);
    end_after_toss(false);
    end_after_toss(true);
    ASSERT_TRUE(wait_until([&] {
        return log.Count(kLogErr, "Handshake failed: (asio.system:104) Connection reset by peer") == 1;
    }));
    EXPECT_EQ(log.Count(kLogWarning, "Handshake ecryption (asio.system:104) Connection reset by peer"), 1u);
    // The second end of file was only counted, and its step lines with it.
    EXPECT_EQ(log.Count(kLogErr, "Handshake failed: (asio.misc:2) End of file"), 1u);
    EXPECT_EQ(log.Count(kLogWarning, "Handshake ecryption (asio.misc:2) End of file"), 1u);
}

TEST_F(ClientRole, AChangedReconnectIntervalAppliesFromTheNextArming) {
    const uint16_t refusing = closed_port();
    StartClient(fmt::format(R"(<client reconnect="50">{}</client>)", remote(refusing)));
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogDebug, "Resolving ") >= 3; }));
    Reconfigure(client, R"(<client reconnect="0"/>)");
    // At most the wait already armed still runs out; after its failure nothing is armed.
    const size_t settled = log.Count(kLogDebug, "Resolving ") + 1;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(log.Count(kLogDebug, "Resolving "), settled);
}

HostLookup::Results no_such_host(const std::string&, const std::string&, std::error_code& error) {
    error = asio::error::host_not_found;
    return {};
}

// A listener that accepts every connection and closes it at once, on a thread of its own.
class AcceptAndClose {
public:
    AcceptAndClose()
        : thread_([this] {
              while (!stop_) listener_.Accept(10ms);
          }) {}
    ~AcceptAndClose() {
        stop_ = true;
        thread_.join();
    }
    AcceptAndClose(const AcceptAndClose&) = delete;
    AcceptAndClose& operator=(const AcceptAndClose&) = delete;

    uint16_t port() const { return listener_.port(); }

private:
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class FailingRemote { refusing, unknown, accepting_and_closing };

// A remote that keeps failing at a fast reconnect pace.
struct RepeatedFailure {
    const char* name;
    HostLookup::LookupFunction lookup;  // null: the system's
    FailingRemote remote;
    const char* settings;  // more children of the client element
    const char* line;      // what its first failure logs
    const char* summary;   // the subject of the summary at stop
};

void PrintTo(const RepeatedFailure& failure, std::ostream* out) {
    *out << failure.name;
}

// The lines at info or more urgent, other than summaries, that were logged more than once.
std::string lines_logged_again(const CapturedLog& log) {
    std::map<std::string, int> seen;
    for (const LogLine& line : log.lines())
        if (line.level <= kLogInfo && line.text.find(": repeated ") == std::string::npos)
            ++seen[line.tag + ": " + line.text];
    std::string again;
    for (const auto& [text, count] : seen)
        if (count > 1) again += std::to_string(count) + "x " + text + "\n";
    return again;
}

class ClientRepeatedFailure : public ClientRole, public ::testing::WithParamInterface<RepeatedFailure> {};

TEST_P(ClientRepeatedFailure, IsLoggedOnceAndSummarisedAtStop) {
    const RepeatedFailure& failure = GetParam();
    HostLookup::SetLookupFunction(failure.lookup);
    AcceptAndClose closing;
    std::string target = R"(<remote host="nowhere.example" port="7"/>)";
    if (failure.remote == FailingRemote::refusing) target = remote(closed_port());
    if (failure.remote == FailingRemote::accepting_and_closing) target = remote(closing.port());
    StartClient(fmt::format(R"(<client reconnect="10">{}{}</client>)", target, failure.settings));
    // Many attempts: each starts with a lookup.
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogDebug, "Resolving ") >= 50; }, 60s));
    if (failure.remote != FailingRemote::accepting_and_closing) {
        EXPECT_EQ(Status(client).Statuses(), std::vector<std::string>{"offline"});
    }
    client.Stop();
    // The first of each reason in full, the rest counted: one summary at stop
    // (more only on a machine so slow that 50 attempts outlast a summary
    // period). A remote that closes at once may fail a read with an end of
    // file one time and a reset the next: two reasons, each told once.
    const size_t summaries = log.CountSummaries(kLogErr, failure.summary);
    std::set<std::string> told;
    for (const LogLine& line : log.lines()) {
        if (line.level == kLogErr && line.text.find(failure.line) != std::string::npos &&
            line.text.find(": repeated ") == std::string::npos) {
            EXPECT_TRUE(told.insert(line.text).second) << "told twice: " << line.text;
        }
    }
    EXPECT_GE(told.size(), 1u);
    EXPECT_GE(summaries, 1u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), told.size() + summaries) << log.TextAtOrBelow(kLogErr);
    // Nor does any other line of an attempt come again, down to info.
    EXPECT_EQ(lines_logged_again(log), "");
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, ClientRepeatedFailure,
    ::testing::Values(
        RepeatedFailure{"refused", nullptr, FailingRemote::refusing, "",
                        "| Failed to connect to remote host: (asio.system:111) Connection refused",
                        "| Failed to connect to remote host"},
        RepeatedFailure{"unknown_host", &no_such_host, FailingRemote::unknown, "",
                        "nowhere.example:7 | Failed to resolve address: (asio.netdb:1) Host not found",
                        "nowhere.example:7 | Failed to resolve address"},
        RepeatedFailure{"accepted_and_closed", nullptr, FailingRemote::accepting_and_closing, "",
                        "Failed to read from 127.0.0.1:", "| Connection to remote host lost"},
        RepeatedFailure{"closed_in_the_handshake", nullptr, FailingRemote::accepting_and_closing,
                        R"(<security encrypt="true" password="secret"/>)", "Handshake failed: (",
                        "| Connection to remote host lost"},
        // Its negotiation may meet the close first: a read or a write fails.
        RepeatedFailure{"telnet_accepted_and_closed", nullptr, FailingRemote::accepting_and_closing,
                        R"(<telnet enabled="true"/>)", "Failed to ", "| Connection to remote host lost"}),
    [](const ::testing::TestParamInfo<RepeatedFailure>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(ClientRole, WithoutRemotesItWarnsAndReportsNoPeer) {
    StartClient("<client/>");
    EXPECT_TRUE(wait_until([&] { return log.Count(kLogWarning, "No remote nodes to connect to") == 1; }));
    const PeerTable table = Status(client);
    EXPECT_EQ(table.conn_count, 0u);
    EXPECT_TRUE(table.peers.empty());
}

}  // namespace
}  // namespace kovrel::test
