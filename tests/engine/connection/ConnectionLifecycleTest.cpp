#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ClientConnection.h"
#include "engine/connection/ServerConnection.h"
#include "engine/connection/UdpConnection.h"
#include "support/CapturedLog.h"
#include "engine/serial/SerialWriteTimeout.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"
#include "support/PseudoTerminal.h"

namespace kovrel {
namespace {

OperationResult configure(Connection& connection, const std::string& xml) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
    return connection.Configure(document.first_child());
}

pugi::xml_node describe(Connection& connection, pugi::xml_document& document, bool with_stats) {
    connection.Describe(document, with_stats);
    return document.child("connection");
}

class ConnectionLifecycle : public ::testing::Test {
protected:
    void ConfigureVirtual(const std::string& udp = "") {
        ASSERT_TRUE(
            configure(
                connection,
                fmt::format(R"(<connection port="{}" virtual="true"><udp>{}</udp></connection>)", path, udp))
                .ok);
    }

    void StartAndOpen() {
        ASSERT_TRUE(connection.Start().ok);
        ++starts;
        ASSERT_TRUE(test::wait_until([&] { return log.Count(kLogNotice, "Started") >= starts; }));
        app = test::open_raw_terminal(path);
        ASSERT_GE(app, 0);
        fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
    }

    void TearDown() override {
        if (app >= 0) close(app);
        connection.Stop();
    }

    test::CapturedLog log;
    test::TempDir dir;
    std::string path = dir / "port";
    UdpConnection connection;
    int app = -1;
    size_t starts = 0;
};

TEST_F(ConnectionLifecycle, StartingAndStoppingOverAndOverLeavesNothingBehind) {
    ConfigureVirtual();
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(connection.Start().ok) << round;
        EXPECT_TRUE(connection.IsRunning());
        // Half of the rounds stop as soon as the start has answered.
        if (round % 2 == 0) {
            ASSERT_TRUE(test::wait_until([&] { return access(path.c_str(), F_OK) == 0; }));
        }
        connection.Stop();
        EXPECT_FALSE(connection.IsRunning());
        ASSERT_NE(access(path.c_str(), F_OK), 0) << "the link outlived round " << round;
    }
}

TEST_F(ConnectionLifecycle, LiveDescriptionShowsDeviceSettingsAndStatisticsOfTheLatestStart) {
    ConfigureVirtual();
    pugi::xml_document stopped;
    EXPECT_FALSE(describe(connection, stopped, true).child("stat"));

    StartAndOpen();
    test::UdpPeer sender;
    // Data written to the port counts as written; the port is read by the application.
    const uint16_t port = test::UdpPeer::WildcardPortOfThisProcess();
    sender.SendTo(port, "12345");
    test::PseudoTerminal::ReadFrom(app, 5);
    ASSERT_EQ(write(app, "abc", 3), 3);
    ASSERT_TRUE(test::wait_until([&] {
        pugi::xml_document document;
        return describe(connection, document, true).child("stat").attribute("read").as_int() == 3;
    }));

    pugi::xml_document running;
    const pugi::xml_node element = describe(connection, running, true);
    EXPECT_STREQ(element.attribute("started").value(), "true");
    const pugi::xml_node live = element.child("serial").child("serial");
    EXPECT_STREQ(live.attribute("baudrate").value(), "9600");
    EXPECT_STREQ(live.attribute("databits").value(), "8");
    EXPECT_STREQ(live.attribute("parity").value(), "none");
    EXPECT_STREQ(live.attribute("stopbits").value(), "1");
    EXPECT_STREQ(live.attribute("flowcontrol").value(), "none");
    EXPECT_STREQ(element.child("stat").attribute("written").value(), "5");
    EXPECT_EQ(std::string(element.last_child().name()), "stat");

    // Without statistics only the device settings are added.
    pugi::xml_document plain;
    EXPECT_FALSE(describe(connection, plain, false).child("stat"));

    // A new start counts from zero.
    close(app);
    app = -1;
    connection.Stop();
    StartAndOpen();
    pugi::xml_document restarted;
    EXPECT_STREQ(describe(connection, restarted, true).child("stat").attribute("read").value(), "0");
}

TEST_F(ConnectionLifecycle, ChangesReachTheRunningWorker) {
    ConfigureVirtual();
    StartAndOpen();
    ASSERT_TRUE(
        configure(connection,
                  R"(<connection><packets pause="50"/><serial baudrate="19200" stopbits="2"/></connection>)")
            .ok);
    // The update task runs before the description task posted after it.
    pugi::xml_document document;
    const pugi::xml_node live = describe(connection, document, false).child("serial").child("serial");
    EXPECT_STREQ(live.attribute("baudrate").value(), "19200");
    EXPECT_STREQ(live.attribute("stopbits").value(), "2");
}

TEST_F(ConnectionLifecycle, DescriptionWaitsOutABlockedSerialWrite) {
    const uint32_t saved = serial_write_timeout_ms();
    set_serial_write_timeout_ms(500);
    ConfigureVirtual(R"(<access incoming="all"/>)");
    StartAndOpen();
    // Nobody reads the port: the write blocks until its time limit.
    test::UdpPeer sender;
    sender.SendTo(test::UdpPeer::WildcardPortOfThisProcess(), std::string(60000, 'x'));
    ASSERT_TRUE(test::wait_until([&] { return log.Count(kLogVerbose, "writing 60000 bytes") == 1; }));
    pugi::xml_document document;
    EXPECT_STREQ(describe(connection, document, true).attribute("started").value(), "true");
    EXPECT_TRUE(test::wait_until([&] { return log.Count(kLogErr, "Failed to write to serial port") == 1; }));
    set_serial_write_timeout_ms(saved);
}

TEST(ConnectionLifecycleTcp, TelnetConnectionsStartAndStop) {
    test::TempDir dir;
    ClientConnection client(nullptr);
    ServerConnection server(nullptr);
    const auto element = [&dir](const char* name, const char* role) {
        return fmt::format(
            R"(<connection port="{}" virtual="true"><{}><telnet enabled="true"/></{}></connection>)",
            dir / name, role, role);
    };
    ASSERT_TRUE(configure(client, element("c", "client")).ok);
    ASSERT_TRUE(configure(server, element("s", "server")).ok);
    for (Connection* connection : {static_cast<Connection*>(&client), static_cast<Connection*>(&server)}) {
        const OperationResult result = connection->Start();
        EXPECT_TRUE(result.ok) << result.message;
        EXPECT_TRUE(connection->IsRunning());
        connection->Stop();
        EXPECT_FALSE(connection->IsRunning());
    }
}

}  // namespace
}  // namespace kovrel
