#pragma once
// Client and server connections started on virtual ports of their own, with
// the application's end of the port, their peer statistics as a table, and
// the ports their acceptors chose.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ClientConnection.h"
#include "engine/connection/ServerConnection.h"
#include "engine/crypto/RsaKeysProvider.h"
#include "support/CapturedLog.h"
#include "support/PseudoTerminal.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kovrel::test {

// One `peer` element of the statistics; status "" when it has none.
struct PeerRow {
    std::string endpoint;
    unsigned port = 0;
    uint64_t read = 0;
    uint64_t written = 0;
    std::string status;

    bool operator==(const PeerRow& other) const {
        return endpoint == other.endpoint && port == other.port && read == other.read &&
               written == other.written && status == other.status;
    }
};

inline void PrintTo(const PeerRow& row, std::ostream* out) {
    *out << "{" << row.endpoint << " port " << row.port << " read " << row.read << " written " << row.written
         << " status '" << row.status << "'}";
}

struct PeerTable {
    unsigned conn_count = 0;
    std::vector<PeerRow> peers;

    std::vector<std::string> Statuses() const {
        std::vector<std::string> statuses;
        for (const PeerRow& row : peers) statuses.push_back(row.status);
        return statuses;
    }
};

inline std::string loopback(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

class TcpRoleTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (application >= 0) close(application);
        client.Stop();
        server.Stop();
    }

    // Configures the connection on a virtual port named `name` with its mode
    // element (`client` or `server`) and starts it.
    void Start(Connection& connection, const std::string& mode, const std::string& name) {
        const std::string xml =
            fmt::format(R"(<connection port="{}" virtual="true">{}</connection>)", dir / name, mode);
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
        const OperationResult configured = connection.Configure(document.document_element());
        ASSERT_TRUE(configured.ok) << configured.message;
        const OperationResult started = connection.Start();
        ASSERT_TRUE(started.ok) << started.message;
    }

    void StartClient(const std::string& mode) { Start(client, mode, "client"); }
    void StartServer(const std::string& mode) { Start(server, mode, "server"); }

    // A change to a running connection.
    void Reconfigure(Connection& connection, const std::string& mode) {
        pugi::xml_document document;
        const std::string xml = "<connection>" + mode + "</connection>";
        ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
        const OperationResult result = connection.Configure(document.document_element());
        ASSERT_TRUE(result.ok) << result.message;
    }

    // Opens the application's end of a started connection's virtual port.
    void OpenApplication(const std::string& name) {
        ASSERT_TRUE(wait_until([&] { return (application = open_raw_terminal(dir / name)) >= 0; }));
    }

    void WriteSerial(const std::string& data) const {
        ASSERT_EQ(write(application, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    std::string ReadSerial(size_t count) const { return PseudoTerminal::ReadFrom(application, count); }

    static PeerTable Status(Connection& connection) {
        pugi::xml_document document;
        connection.Describe(document, true);
        const pugi::xml_node stat = document.child("connection").child("stat");
        PeerTable table;
        table.conn_count = stat.attribute("conn_count").as_uint();
        for (const pugi::xml_node peer : stat.children("peer")) {
            table.peers.push_back({peer.attribute("endpoint").value(), peer.attribute("port").as_uint(),
                                   peer.attribute("read").as_ullong(), peer.attribute("written").as_ullong(),
                                   peer.attribute("status").value()});
        }
        return table;
    }

    // Bytes the worker has read from the serial port.
    static uint64_t SerialBytesRead(Connection& connection) {
        pugi::xml_document document;
        connection.Describe(document, true);
        return document.child("connection").child("stat").attribute("read").as_ullong();
    }

    // Waits until the connection has `count` listed peers.
    static bool WaitListed(Connection& connection, unsigned count) {
        return wait_until([&] { return Status(connection).conn_count == count; });
    }

    // The port of the acceptor of a family, from its "listening on" line; 0 when there is none.
    uint16_t ListeningPort(bool v6) const {
        const std::string prefix = v6 ? "listening on [::]:" : "listening on 0.0.0.0:";
        uint16_t port = 0;
        wait_until([&] {
            for (const LogLine& line : log.lines())
                if (line.text.rfind(prefix, 0) == 0)
                    port = static_cast<uint16_t>(std::stoi(line.text.substr(prefix.size())));
            return port != 0;
        });
        return port;
    }

    // Log lines with `text` under the tag `tag`.
    size_t CountTagged(const std::string& tag, const std::string& text) const {
        size_t count = 0;
        for (const LogLine& line : log.lines())
            if (line.tag == tag && line.text == text) ++count;
        return count;
    }

    CapturedLog log;
    TempDir dir;
    std::shared_ptr<RsaKeysProvider> keys = std::make_shared<RsaKeysProvider>(1);
    ClientConnection client{keys};
    ServerConnection server{keys};
    int application = -1;
};

}  // namespace kovrel::test
