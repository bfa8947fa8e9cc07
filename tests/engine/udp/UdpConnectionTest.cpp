#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/UdpConnection.h"
#include "engine/lookup/HostLookup.h"
#include "support/CapturedLog.h"
#include "support/HeldLookups.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"
#include "support/PseudoTerminal.h"

namespace kovrel {
namespace {

using test::HeldLookups;
using test::UdpPeer;

OperationResult configure(Connection& connection, const std::string& xml) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(xml.c_str()));
    return connection.Configure(document.first_child());
}

// A started UDP connection on a virtual port, with an application holding the
// port open and three remote peers.
class UdpConnectionTest : public ::testing::Test {
protected:
    // The remotes are written `host` (an IPv4 address, or the IPv6 address
    // that maps it), the peers being on 127.0.0.1 either way.
    void StartWith(const std::string& incoming, const std::string& outgoing,
                   const std::string& host = "127.0.0.1") {
        path = dir / "port";
        const std::string bracketed = host.find(':') == std::string::npos ? host : "[" + host + "]";
        const std::string xml = fmt::format(
            R"(<connection port="{}" virtual="true"><udp>
               <remote host="{}" port="{}"/><remote>{}:{}</remote>
               <remote host="{}" port="{}"/><access incoming="{}" outgoing="{}"/></udp></connection>)",
            path, host, a.port(), bracketed, b.port(), host, c.port(), incoming, outgoing);
        ASSERT_TRUE(configure(connection, xml).ok);
        ASSERT_TRUE(connection.Start().ok);
        ASSERT_TRUE(test::wait_until([&] { return log.Count(kLogNotice, "Started") == 1; }));
        // The remotes are looked up after the start, without holding the workloop.
        ASSERT_TRUE(test::wait_until([&] { return log.Count(kLogDebug, "Resolved ") == 3; }));
        local_port = UdpPeer::WildcardPortOfThisProcess();
        ASSERT_NE(local_port, 0);
        app = test::open_raw_terminal(path);
        ASSERT_GE(app, 0);
        fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
    }

    void TearDown() override {
        if (app >= 0) close(app);
        if (connection.IsRunning()) connection.Stop();
    }

    void SetAccess(const std::string& incoming, const std::string& outgoing) {
        ASSERT_TRUE(
            configure(
                connection,
                fmt::format(R"(<connection><udp><access incoming="{}" outgoing="{}"/></udp></connection>)",
                            incoming, outgoing))
                .ok);
    }

    // Waits until the worker has handled `count` datagrams, dropped or not.
    void WaitForDatagrams(size_t count) {
        ASSERT_TRUE(test::wait_until([&] { return log.Count(kLogVerbose, "Received ") >= count; }));
    }

    // The worker's count of bytes read from the serial port, from the live description.
    uint64_t SerialBytesRead() {
        pugi::xml_document document;
        connection.Describe(document, true);
        return document.child("connection").child("stat").attribute("read").as_ullong();
    }

    void WriteSerial(const std::string& data) {
        ASSERT_EQ(write(app, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    std::string ReadSerial(size_t count) {
        std::string data;
        test::wait_until([&] {
            char buffer[70000];
            const ssize_t n = read(app, buffer, std::min(sizeof buffer, count - data.size()));
            if (n > 0) data.append(buffer, static_cast<size_t>(n));
            return data.size() >= count;
        });
        return data;
    }

    test::CapturedLog log;
    test::TempDir dir;
    std::string path;
    uint16_t local_port = 0;
    UdpConnection connection;
    UdpPeer a, b, c, stranger;
    int app = -1;
};

// A remote whose lookup takes long holds the device back, as a slow peer
// would: what the device sends meanwhile waits in the port and then goes to
// every remote the lookups found, the ones after the slow name included.
class SlowRemoteLookup : public UdpConnectionTest {
protected:
    void SetUp() override {
        HeldLookups::Reset();
        HostLookup::SetLookupFunction(&HeldLookups::Lookup);
    }
    void TearDown() override {
        UdpConnectionTest::TearDown();
        EXPECT_TRUE(HeldLookups::ReleaseAndWait());
        HostLookup::SetLookupFunction(nullptr);
    }
};

TEST_F(SlowRemoteLookup, WhatTheDeviceSendsMeanwhileWaitsAndReachesEveryRemote) {
    path = dir / "port";
    ASSERT_TRUE(configure(connection, fmt::format(R"(<connection port="{}" virtual="true"><udp>
               <remote host="127.0.0.1" port="{}"/><remote host="slow.example" port="9"/>
               <remote host="127.0.0.1" port="{}"/></udp></connection>)",
                                                  path, a.port(), c.port()))
                    .ok);
    ASSERT_TRUE(connection.Start().ok);
    ASSERT_TRUE(HeldLookups::WaitStarted(1));
    app = test::open_raw_terminal(path);
    ASSERT_GE(app, 0);
    WriteSerial("early");
    // The live description goes through the workloop, after the write.
    EXPECT_EQ(SerialBytesRead(), 0u);

    HeldLookups::Release();
    EXPECT_EQ(a.Receive(), "early");
    EXPECT_EQ(c.Receive(), "early");
    EXPECT_EQ(SerialBytesRead(), 5u);
}

// Taking a remote's addresses fails (the log line of the first address
// throws, as a log call that runs out of memory would): that remote is
// skipped, the round goes on to the next one and ends, and the port is read.
TEST_F(UdpConnectionTest, ARemoteWhoseAddressesCannotBeTakenIsSkipped) {
    path = dir / "port";
    log.FailNextLine(fmt::format("Resolved 127.0.0.1:{} ", a.port()));
    ASSERT_TRUE(configure(connection, fmt::format(R"(<connection port="{}" virtual="true"><udp>
               <remote host="127.0.0.1" port="{}"/><remote host="127.0.0.1" port="{}"/></udp></connection>)",
                                                  path, a.port(), c.port()))
                    .ok);
    ASSERT_TRUE(connection.Start().ok);
    app = test::open_raw_terminal(path);
    ASSERT_GE(app, 0);
    WriteSerial("early");
    EXPECT_EQ(c.Receive(), "early");
    EXPECT_EQ(log.Count(kLogErr, fmt::format("Failed to take the addresses of 127.0.0.1:{}", a.port())), 1u);
    // Sent to c, nothing went to a.
    EXPECT_EQ(a.Receive(std::chrono::milliseconds(200)), std::nullopt);
}

struct IncomingCase {
    const char* rule;
    std::string expected;  // what reaches the serial port from "A", "B", "C", "S" in that order
};

void PrintTo(const IncomingCase& c, std::ostream* out) {
    *out << "incoming " << c.rule;
}

// How the remotes are written: as the peers' IPv4 address, or as the IPv6
// address that maps it, which must pick the same peers.
struct RemoteForm {
    const char* name;
    const char* host;
};

void PrintTo(const RemoteForm& form, std::ostream* out) {
    *out << "remotes written " << form.host;
}

constexpr RemoteForm kRemoteForms[] = {{"ipv4", "127.0.0.1"}, {"v4mapped", "::ffff:127.0.0.1"}};

class IncomingRules : public UdpConnectionTest,
                      public ::testing::WithParamInterface<std::tuple<IncomingCase, RemoteForm>> {};

TEST_P(IncomingRules, AcceptOnlyTheSendersTheRulePicks) {
    const auto& [rule, form] = GetParam();
    StartWith(rule.rule, "none", form.host);
    // B first, so that "latest" records B.
    b.SendTo(local_port, "B");
    a.SendTo(local_port, "A");
    c.SendTo(local_port, "C");
    stranger.SendTo(local_port, "S");
    b.SendTo(local_port, "b");
    WaitForDatagrams(5);
    // Nothing else may have arrived before a datagram the rule "all" lets through.
    SetAccess("all", "none");
    a.SendTo(local_port, "!");
    EXPECT_EQ(ReadSerial(rule.expected.size() + 1), rule.expected + "!");
}

INSTANTIATE_TEST_SUITE_P(
    UdpWorker, IncomingRules,
    ::testing::Combine(::testing::Values(IncomingCase{"all", "BACSb"}, IncomingCase{"none", ""},
                                         IncomingCase{"first", "A"}, IncomingCase{"last", "C"},
                                         IncomingCase{"latest", "Bb"}),
                       ::testing::ValuesIn(kRemoteForms)),
    [](const auto& test_case) {
        return std::string(std::get<0>(test_case.param).rule) + "_" + std::get<1>(test_case.param).name;
    });

struct OutgoingCase {
    const char* outgoing;
    bool to_a, to_b, to_c, to_stranger;
};

void PrintTo(const OutgoingCase& c, std::ostream* out) {
    *out << "outgoing " << c.outgoing;
}

class OutgoingRules : public UdpConnectionTest,
                      public ::testing::WithParamInterface<std::tuple<OutgoingCase, RemoteForm>> {};

TEST_P(OutgoingRules, SendToTheRemotesTheRulePicks) {
    const auto& [rule, form] = GetParam();
    StartWith("all", rule.outgoing, form.host);
    // A datagram from the stranger, then one from A: "latest" under "all" follows the last sender.
    stranger.SendTo(local_port, "s");
    a.SendTo(local_port, "a");
    WaitForDatagrams(2);
    EXPECT_EQ(ReadSerial(2), "sa");
    WriteSerial("packet");
    ASSERT_TRUE(test::wait_until([&] { return SerialBytesRead() == 6; }));
    // The sentinel reaches the three remotes; whoever the rule picked saw the packet first.
    SetAccess("all", "all");
    WriteSerial("end");
    for (auto [peer, picked] : {std::pair{&a, rule.to_a}, {&b, rule.to_b}, {&c, rule.to_c}}) {
        if (picked) {
            EXPECT_EQ(peer->Receive(), "packet");
        }
        EXPECT_EQ(peer->Receive(), "end");
    }
    if (rule.to_stranger) {
        EXPECT_EQ(stranger.Receive(), "packet");
    }
}

INSTANTIATE_TEST_SUITE_P(
    UdpWorker, OutgoingRules,
    ::testing::Combine(::testing::Values(OutgoingCase{"all", true, true, true, false},
                                         OutgoingCase{"first", true, false, false, false},
                                         OutgoingCase{"last", false, false, true, false},
                                         OutgoingCase{"latest", true, false, false, false},
                                         OutgoingCase{"none", false, false, false, false}),
                       ::testing::ValuesIn(kRemoteForms)),
    [](const auto& test_case) {
        return std::string(std::get<0>(test_case.param).outgoing) + "_" + std::get<1>(test_case.param).name;
    });

}  // namespace
}  // namespace kovrel
