// Stopping a TCP connection while its lookups, connects, handshakes, waits
// and accepts are under way: it returns at once and leaves no descriptor and
// no thread behind.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/tcp/TcpRoleFixture.h"
#include "engine/lookup/HostLookup.h"
#include "support/HeldLookups.h"
#include "support/ProcessEntries.h"

namespace kovrel::test {
namespace {

using namespace std::chrono_literals;

// Far below the time limits of what is under way (handshake, connect), yet
// beyond any delay of a loaded machine.
constexpr auto kPrompt = 10s;

class StopInFlight : public TcpRoleTest {
protected:
    void SetUp() override { HeldLookups::Reset(); }
    void TearDown() override {
        TcpRoleTest::TearDown();
        EXPECT_TRUE(HeldLookups::ReleaseAndWait());
        HostLookup::SetLookupFunction(nullptr);
    }

    // The lookup threads are the process's: they start with its first lookup and stay.
    static void StartLookupThreads() {
        asio::io_context loop;
        const auto work = asio::make_work_guard(loop);
        HostLookup lookup(loop);
        bool done = false;
        lookup.Resolve("localhost", "1",
                       [&](const std::error_code&, const HostLookup::Results&) { done = true; });
        while (!done) loop.run_one_for(100ms);
    }

    // Other threads of the process (the key cache's) may hold a descriptor for a moment.
    static void ExpectNothingLeft(size_t descriptors, size_t thread_count) {
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; }))
            << open_descriptors() << " descriptors, " << descriptors << " before";
        EXPECT_EQ(threads(), thread_count);
    }

    // Stops the connection and returns how long that took.
    static std::chrono::steady_clock::duration TimedStop(Connection& connection) {
        const auto begin = std::chrono::steady_clock::now();
        connection.Stop();
        return std::chrono::steady_clock::now() - begin;
    }
};

TEST_F(StopInFlight, ClientWithAHandshakeAConnectAndAReconnectWaitUnderWay) {
    TcpListener silent;
    // A listener whose one queue place is taken: further connects stay unanswered.
    TcpListener full(0, 0);
    TcpStream filler = TcpStream::Connect(full.port());
    ASSERT_TRUE(filler.Open());
    uint16_t refusing = 0;
    {
        TcpListener gone;
        refusing = gone.port();
    }
    StartLookupThreads();
    const size_t descriptors = open_descriptors();
    const size_t thread_count = threads();

    StartClient(fmt::format(R"(<client reconnect="60000"><security password="secret"/>
        <remote host="127.0.0.1" port="{}"/><remote host="127.0.0.1" port="{}"/><remote host="localhost" port="{}"/>
        </client>)",
                            silent.port(), full.port(), refusing));
    TcpStream in_handshake = silent.Accept();
    ASSERT_TRUE(in_handshake.Open());
    ASSERT_TRUE(wait_until([&] { return Status(client).Statuses().front() == "handshake"; }));
    ASSERT_TRUE(wait_until([&] { return log.Count(kLogErr, "Failed to connect to remote host") >= 1; }));

    EXPECT_LT(TimedStop(client), kPrompt);
    in_handshake.Close();
    ExpectNothingLeft(descriptors, thread_count);
    EXPECT_EQ(log.Count(kLogErr, fmt::format("127.0.0.1:{} | Failed to connect", full.port())), 0u);
}

TEST_F(StopInFlight, ClientWithALookupThatDoesNotEnd) {
    StartLookupThreads();
    HostLookup::SetLookupFunction(&HeldLookups::Lookup);
    const size_t descriptors = open_descriptors();
    const size_t thread_count = threads();
    StartClient(R"(<client><remote host="slow.example" port="7"/></client>)");
    ASSERT_TRUE(HeldLookups::WaitStarted(1));

    EXPECT_LT(TimedStop(client), kPrompt);
    ExpectNothingLeft(descriptors, thread_count);
    // The lookup ends after its worker: its result goes nowhere.
    HeldLookups::Release();
    StartLookupThreads();
    EXPECT_EQ(log.Count(kLogErr, "Failed to resolve address"), 0u);
}

TEST_F(StopInFlight, ServerWithAHandshakeAndAcceptsUnderWay) {
    const size_t descriptors = open_descriptors();
    const size_t thread_count = threads();
    StartServer(R"(<server><security password="secret"/></server>)");
    const uint16_t port = ListeningPort(false);
    ASSERT_NE(ListeningPort(true), 0);
    TcpStream in_handshake = TcpStream::Connect(port);
    ASSERT_TRUE(
        wait_until([&] { return Status(server).Statuses() == std::vector<std::string>{"handshake"}; }));

    EXPECT_LT(TimedStop(server), kPrompt);
    EXPECT_TRUE(in_handshake.WaitClosed());
    in_handshake.Close();
    ExpectNothingLeft(descriptors, thread_count);
    EXPECT_EQ(log.Count(kLogErr, "Accept failed"), 0u);
}

}  // namespace
}  // namespace kovrel::test
