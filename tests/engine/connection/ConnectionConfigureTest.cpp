#include <functional>

#include <gtest/gtest.h>

#include "engine/connection/ConnectionFixture.h"

namespace kovrel::testing {
namespace {

const std::string kOutOfRangePort = "out of range 0..65535";

std::unique_ptr<Connection> configured(const std::string& type, const std::string& first = "") {
    auto connection = make_connection(type);
    const OperationResult result =
        configure(*connection, "<connection port=\"/dev/ttyS1\">" + first + "<" + type + "/></connection>");
    EXPECT_TRUE(result.ok) << result.message;
    return connection;
}

// One change on a connection of a type, and what the record holds afterwards.
struct ValueCase {
    const char* type;
    const char* element;  // children of `connection`
    std::function<bool(const ConnectionParams&)> holds;
};

TEST(ConnectionConfigure, ReadsValuesAsTheElementWritesThem) {
    const ValueCase cases[] = {
        {"client", "<client nagle=\"false\"/>", [](auto& p) { return !p.nagle; }},
        {"client", "<client nagle=\"no\"/>", [](auto& p) { return !p.nagle; }},
        {"client", "<client nagle=\"\"/>", [](auto& p) { return !p.nagle; }},
        {"client", "<client ondemand=\"1\"/>", [](auto& p) { return p.on_demand; }},
        {"client", "<client ondemand=\"True\"/>", [](auto& p) { return p.on_demand; }},
        {"client", "<client ondemand=\"yes\"/>", [](auto& p) { return p.on_demand; }},
        {"client", "<client ondemand=\"Y\"/>", [](auto& p) { return p.on_demand; }},
        {"client", "<client ondemand=\"on\"/>", [](auto& p) { return !p.on_demand; }},
        {"udp", "<packets pause=\"0x10\"/>", [](auto& p) { return p.packets.pause == 16; }},
        {"udp", "<packets pause=\"  42\"/>", [](auto& p) { return p.packets.pause == 42; }},
        {"udp", "<packets pause=\"-5\"/>", [](auto& p) { return p.packets.pause == 0; }},
        {"udp", "<packets wait=\"99999999999\"/>", [](auto& p) { return p.packets.wait == 4294967295u; }},
        {"udp", "<packets bytes=\"many\"/>", [](auto& p) { return p.packets.bytes == 0; }},
        {"udp", "<packets char=\"13\"/>", [](auto& p) { return p.packets.delimiter == 13; }},
        {"udp", "<packets char=\"300\"/>", [](auto& p) { return p.packets.delimiter == 44; }},
        {"udp", "<packets char=\"x\"/>", [](auto& p) { return p.packets.delimiter == 0; }},
        {"udp", "<packets char=\"-1\"/>", [](auto& p) { return !p.packets.delimiter; }},
        {"udp", "<packets char=\"false\"/>", [](auto& p) { return !p.packets.delimiter; }},
        {"udp", "<serial databits=\"5\" baudrate=\"115200\"/>",
         [](auto& p) { return p.serial.data_bits == 5 && p.serial.baud_rate == 115200; }},
        {"udp", "<serial parity=\"Odd\"/>", [](auto& p) { return p.serial.parity == kParityNone; }},
        {"udp", "<serial parity=\"odd\" stopbits=\"2\" flowcontrol=\"sw\"/>",
         [](auto& p) {
             return p.serial.parity == kParityOdd && p.serial.stop_bits == kStopBitsTwo &&
                    p.serial.flow_control == kFlowSoftware;
         }},
        {"udp", "<udp><access incoming=\"latest\" outgoing=\"ALL\"/></udp>",
         [](auto& p) { return p.incoming == AccessMode::latest && p.outgoing == AccessMode::all; }},
        {"udp", "<udp><local port=\"0\" v6=\"true\"/></udp>",
         [](auto& p) { return p.local_port == 0 && !p.local_v6; }},
        {"udp", "<udp><local port=\"0x1389\" v6=\"n\"/></udp>",
         [](auto& p) { return p.local_port == 5001 && p.local_v6 == false; }},
        {"udp", "<udp><remote>host.example:1234</remote></udp>",
         [](auto& p) {
             return p.remotes == std::vector<RemoteNode>{{"host.example", 1234}};
         }},
        {"udp", "<udp><remote host=\"host.example\" port=\"1234\"/></udp>",
         [](auto& p) {
             return p.remotes == std::vector<RemoteNode>{{"host.example", 1234}};
         }},
        {"udp", "<udp><remote>[fe80::1%eth0]:80</remote><remote>fe80::2:81</remote></udp>",
         [](auto& p) {
             return p.remotes == std::vector<RemoteNode>{{"fe80::1%eth0", 80}, {"fe80::2", 81}};
         }},
        {"udp", "<udp><remote>no-colon</remote><remote/></udp>", [](auto& p) { return p.remotes.empty(); }},
        {"server", "<server maxclients=\"unlimited\"/>", [](auto& p) { return p.max_clients == -1; }},
        {"server", "<server maxclients=\"none\"/>", [](auto& p) { return p.max_clients == 0; }},
        {"server", "<server maxclients=\"4294967295\"/>",
         [](auto& p) { return p.max_clients == 2147483647; }},
        {"client", "<client><proxy type=\"socks4\" dns=\"t\" user=\"me\"/></client>",
         [](auto& p) { return p.proxy.type == ProxyType::socks4 && p.proxy.dns && p.proxy.user == "me"; }},
        {"client", "<client><proxy type=\"SOCKS4\"/></client>",
         [](auto& p) { return p.proxy.type == ProxyType::none; }},
    };
    for (const ValueCase& c : cases) {
        auto connection = configured(c.type);
        const OperationResult result =
            configure(*connection, std::string("<connection>") + c.element + "</connection>");
        EXPECT_TRUE(result.ok) << c.element << ": " << result.message;
        EXPECT_TRUE(c.holds(connection->Params())) << c.element;
    }
}

TEST(ConnectionConfigure, FirstConfigurationGivesTheDefaults) {
    auto connection = configured("udp");
    EXPECT_STREQ(connection->Name(), "/dev/ttyS1");
    const ConnectionParams params = connection->Params();
    EXPECT_EQ(params.serial, SerialSettings{});
    EXPECT_EQ(params.serial.baud_rate, 9600u);
    EXPECT_EQ(params.packets, PacketSettings{});
    EXPECT_EQ(params.reconnect, 5000u);
    EXPECT_EQ(params.max_clients, -1);
    EXPECT_EQ(params.keepalive, (KeepAliveSettings{true, 7, 1, 9}));
    EXPECT_TRUE(params.nagle);
    EXPECT_EQ(params.incoming, AccessMode::all);
    EXPECT_EQ(params.outgoing, AccessMode::all);
}

TEST(ConnectionConfigure, NameAndVirtualFlagAreFixedByTheFirstConfiguration) {
    auto connection = make_connection("client");
    ASSERT_TRUE(configure(*connection, "<connection port=\"/tmp/a\" virtual=\"true\"/>").ok);
    ASSERT_TRUE(configure(*connection, "<connection port=\"/tmp/b\" virtual=\"false\"/>").ok);
    EXPECT_STREQ(connection->Name(), "/tmp/a");
    EXPECT_TRUE(connection->Params().virtual_port);
}

TEST(ConnectionConfigure, FirstConfigurationWithoutANameFails) {
    for (const std::string element :
         {"<connection><udp/></connection>", "<connection port=\"\"><udp/></connection>"}) {
        auto connection = make_connection("udp");
        const OperationResult result = configure(*connection, element);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "connection has no 'port': the serial port path is required");
        EXPECT_STREQ(connection->Name(), "");
    }
}

struct FailureCase {
    const char* type;
    bool running;
    const char* element;  // children of `connection`
    const char* message;
};

TEST(ConnectionConfigure, RefusesWithTheFirstBrokenRule) {
    const FailureCase cases[] = {
        // Type: the other types' elements, in each type's order.
        {"udp", false, "<udp/><client/>", "got 'client' parameter(s) while connection type is 'udp'"},
        {"udp", false, "<server/><client/>", "got 'client' parameter(s) while connection type is 'udp'"},
        {"udp", false, "<server/>", "got 'server' parameter(s) while connection type is 'udp'"},
        {"client", false, "<udp/><server/>", "got 'server' parameter(s) while connection type is 'client'"},
        {"client", false, "<udp/>", "got 'udp' parameter(s) while connection type is 'client'"},
        {"server", false, "<udp/><client/>", "got 'client' parameter(s) while connection type is 'server'"},
        {"server", false, "<udp/>", "got 'udp' parameter(s) while connection type is 'server'"},
        // Values out of range, before the type is looked at.
        {"udp", false, "<serial databits=\"4\"/><client/>",
         "'serial.databits' value '4' is out of range 5..8"},
        {"udp", false, "<serial databits=\"9\"/>", "'serial.databits' value '9' is out of range 5..8"},
        {"udp", false, "<udp><local port=\"70000\"/></udp>",
         "'local.port' value '70000' is out of range 0..65535"},
        {"udp", false, "<udp><local port=\"-1\"/></udp>", "'local.port' value '-1' is out of range 0..65535"},
        {"server", false, "<server><local port=\"0x10000\"/></server>",
         "'local.port' value '0x10000' is out of range 0..65535"},
        {"client", false, "<client><remote host=\"h\" port=\"65536\"/></client>",
         "'remote.port' value '65536' is out of range 0..65535"},
        {"udp", false, "<udp><remote>h:99999999999999999999</remote></udp>",
         "'remote' value '99999999999999999999' is out of range 0..65535"},
        // Changes a running connection refuses, in the order they are read.
        {"client", true,
         "<client><proxy dns=\"true\"/><telnet enabled=\"true\"/><remote>h:1</remote></client>",
         "can't change 'proxy' when connection is running"},
        {"client", true,
         "<client ondemand=\"true\"><telnet enabled=\"true\"/><security encrypt=\"true\"/></client>",
         "can't change 'telnet.enabled' when connection is running"},
        {"server", true, "<server ondemand=\"true\"><security encrypt=\"true\"/></server>",
         "can't change 'ondemand' when connection is running"},
        {"server", true, "<server><security password=\"x\"/><local port=\"1\"/></server>",
         "can't change 'security' when connection is running"},
        {"udp", true, "<udp><remote>h:1</remote><local port=\"1\"/></udp>",
         "can't change 'local' when connection is running"},
        {"udp", true, "<udp><remote>h:1</remote></udp>", "can't change 'remote' when connection is running"},
        // Settings the protocol has no use for.
        {"client", false, "<client><telnet poll=\"100\"/></client>",
         "'telnet.poll' parameter is not compatible with 'raw' protocol used by connection"},
        {"client", false,
         "<client><telnet enabled=\"true\"/><access incoming=\"first\" outgoing=\"none\"/></client>",
         "'incoming' parameter is not compatible with 'telnet' protocol used by connection"},
        {"server", false, "<server><telnet enabled=\"true\"/><access outgoing=\"none\"/></server>",
         "'outgoing' parameter is not compatible with 'telnet' protocol used by connection"},
        {"server", false, "<server maxclients=\"2\"><telnet enabled=\"true\"/></server>",
         "'server.maxclients' parameter is not compatible with 'telnet' protocol used by connection"},
        // Texts that are not UTF-8 or hold control characters, before anything else.
        {"udp", false, "<serial databits=\"9\"/><udp><remote host=\"\x1b[31m\" port=\"1\"/></udp>",
         "'remote.host' value holds a control character"},
        {"udp", true, "<udp><remote>h\x01:5</remote></udp>", "'remote' value holds a control character"},
        {"client", false, "<client><proxy password=\"\xff\xfe\"/></client>",
         "'proxy.password' value is not valid UTF-8"},
        {"server", false, "<server><security password=\"a&#x7f;\"/></server>",
         "'security.password' value holds a control character"},
        {"server", false, "<server maxclients=\"\xc3\"/>", "'server.maxclients' value is not valid UTF-8"},
        {"udp", false, "<serial parity=\"odd\x7f\"/>", "'serial.parity' value holds a control character"},
        {"udp", false, "<udp><![CDATA[\x02]]></udp>", "'udp' value holds a control character"},
    };
    for (const FailureCase& c : cases) {
        auto connection = configured(c.type);
        const std::string before = describe(*connection);
        std::vector<UpdateKind> updates;
        const OperationResult result = configure(
            *connection, std::string("<connection>") + c.element + "</connection>", c.running, &updates);
        EXPECT_FALSE(result.ok) << c.element;
        EXPECT_EQ(result.message, c.message) << c.element;
        EXPECT_TRUE(updates.empty()) << c.element;
        EXPECT_EQ(describe(*connection), before) << c.element;
    }
}

TEST(ConnectionConfigure, StoppedConnectionAcceptsWhatARunningOneRefuses) {
    const std::pair<const char*, const char*> changes[] = {
        {"client",
         "<client ondemand=\"1\"><proxy dns=\"1\"/><security encrypt=\"1\"/><remote>h:1</remote>"
         "<telnet enabled=\"1\" poll=\"5\"/></client>"},
        {"udp", "<udp><local port=\"1\"/><remote>h:1</remote></udp>"},
    };
    for (const auto& [type, element] : changes) {
        auto connection = configured(type);
        const OperationResult result =
            configure(*connection, std::string("<connection>") + element + "</connection>");
        EXPECT_TRUE(result.ok) << element << ": " << result.message;
    }
}

TEST(ConnectionConfigure, RunningConnectionAcceptsUnchangedValues) {
    auto connection = configured("client", "<packets pause=\"5\"/>");
    ASSERT_TRUE(
        configure(*connection,
                  "<connection><client><remote>h:1</remote><security password=\"s\"/></client></connection>")
            .ok);
    std::vector<UpdateKind> updates;
    const OperationResult result = configure(
        *connection,
        "<connection><packets pause=\"5\"/><client ondemand=\"false\"><remote host=\"h\" port=\"1\"/>"
        "<security password=\"s\"/><telnet enabled=\"false\"/><local port=\"0\"/></client></connection>",
        true, &updates);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(updates.empty());
}

TEST(ConnectionConfigure, RefusedChangeLeavesEarlierChangesUncommitted) {
    auto connection = configured("client");
    const OperationResult result = configure(
        *connection,
        "<connection><packets pause=\"200\"/><client><remote>h.example:5000</remote></client></connection>",
        true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "can't change 'remote' when connection is running");
    EXPECT_EQ(connection->Params().packets.pause, 0u);
    EXPECT_TRUE(connection->Params().remotes.empty());

    std::vector<UpdateKind> updates;
    ASSERT_TRUE(
        configure(*connection, "<connection><packets pause=\"200\"/></connection>", true, &updates).ok);
    EXPECT_EQ(connection->Params().packets.pause, 200u);
    EXPECT_EQ(updates, std::vector<UpdateKind>{UpdateKind::ResetPauseTimer});
}

TEST(ConnectionConfigure, RemoteListIsNeverEmptiedAndReplacedWhole) {
    auto connection = configured("udp");
    ASSERT_TRUE(
        configure(*connection, "<connection><udp><remote>a:1</remote><remote>b:2</remote></udp></connection>")
            .ok);
    ASSERT_TRUE(configure(*connection, "<connection><udp><remote>nocolon</remote></udp></connection>").ok);
    EXPECT_EQ(connection->Params().remotes.size(), 2u);
    ASSERT_TRUE(configure(*connection, "<connection><udp><remote>c:3</remote></udp></connection>").ok);
    EXPECT_EQ(connection->Params().remotes, (std::vector<RemoteNode>{{"c", 3}}));
}

TEST(ConnectionConfigure, LocalEndpointWithoutFamilyClearsIt) {
    auto connection = configured("server");
    ASSERT_TRUE(
        configure(*connection, "<connection><server><local port=\"5000\" v6=\"true\"/></server></connection>")
            .ok);
    ASSERT_TRUE(
        configure(*connection, "<connection><server><local port=\"0\" v6=\"false\"/></server></connection>")
            .ok);
    EXPECT_EQ(connection->Params().local_v6, true);
    ASSERT_TRUE(
        configure(*connection, "<connection><server><local port=\"5000\"/></server></connection>").ok);
    EXPECT_EQ(connection->Params().local_port, 5000);
    EXPECT_FALSE(connection->Params().local_v6.has_value());
}

TEST(ConnectionConfigure, PollNeedsTelnetEvenWhenStopped) {
    auto connection = configured("server");
    EXPECT_FALSE(
        configure(*connection, "<connection><server><telnet poll=\"100\"/></server></connection>").ok);
    EXPECT_TRUE(configure(*connection,
                          "<connection><server><telnet poll=\"100\" enabled=\"true\"/></server></connection>")
                    .ok);
    EXPECT_EQ(connection->Params().poll, 100u);
}

struct UpdateCase {
    const char* type;
    const char* first;    // children of the first `connection` element
    const char* element;  // children of the running change
    std::vector<UpdateKind> updates;
};

TEST(ConnectionConfigure, RecordsUpdatesForARunningWorkerInOrder) {
    using K = UpdateKind;
    const UpdateCase cases[] = {
        {"udp",
         "",
         "<serial baudrate=\"19200\"/><packets pause=\"1\" wait=\"2\" bytes=\"3\" char=\"10\"/>",
         {K::ResetPauseTimer, K::ResetWaitTimer, K::UpdateSerialSettings}},
        {"udp", "", "<packets bytes=\"3\" char=\"10\"/><udp><access incoming=\"none\"/></udp>", {}},
        // Unchanged settings are put on the port again; an empty element asks for nothing.
        {"udp",
         "",
         "<serial baudrate=\"9600\" databits=\"8\" parity=\"none\"/><packets pause=\"0\"/>",
         {K::UpdateSerialSettings}},
        {"udp", "", "<serial/><packets pause=\"0\"/>", {}},
        {"udp", "", "<serial databits=\"7\"/>", {K::UpdateSerialSettings}},
        {"client",
         "",
         "<client reconnect=\"0\" nagle=\"false\"><keepalive idle=\"9\" count=\"2\"/></client>",
         {K::UpdateReconnect, K::ApplySocketOptions}},
        {"client",
         "",
         "<packets wait=\"5\"/><client><keepalive enabled=\"false\"/></client>",
         {K::ResetWaitTimer, K::ApplySocketOptions}},
        {"server",
         "",
         "<server maxclients=\"3\" nagle=\"false\"/>",
         {K::ApplySocketOptions, K::EnforceMaxClients}},
        {"server",
         "<server><telnet enabled=\"true\"/></server>",
         "<serial flowcontrol=\"hw\"/><server><keepalive interval=\"4\"/><telnet poll=\"50\"/></server>",
         {K::UpdateSerialSettings, K::ApplySocketOptions, K::RestartPolling}},
    };
    for (const UpdateCase& c : cases) {
        auto connection = configured(c.type, c.first);
        std::vector<UpdateKind> updates;
        const OperationResult result =
            configure(*connection, std::string("<connection>") + c.element + "</connection>", true, &updates);
        ASSERT_TRUE(result.ok) << c.element << ": " << result.message;
        std::string names;
        for (UpdateKind kind : updates) names += std::string(update_name(kind)) + " ";
        EXPECT_EQ(updates, c.updates) << c.element << " gave " << names;
    }
}

}  // namespace
}  // namespace kovrel::testing
