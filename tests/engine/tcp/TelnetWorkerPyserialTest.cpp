// The Telnet worker against an independent peer: pyserial's RFC 2217 client
// (rfc2217_client.py), with an application on the worker's virtual port or on
// the other end of a device with or without modem lines. pyserial sets DTR and
// RTS while it opens and checks every answer, so each port must answer as it asks.

#include <sys/ioctl.h>

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/serial/FakeLineIo.h"
#include "engine/tcp/TelnetWorkerFixture.h"
#include "support/PseudoTerminal.h"
#include "support/Python.h"

namespace kovrel {
namespace {

// `application` is a link path or "fd:N" for a descriptor the script inherits.
std::map<std::string, std::string> run_client(uint16_t port, const std::string& application) {
    const std::string here = __FILE__;
    const std::string script = "import sys\nsys.path.insert(0, '" + here.substr(0, here.rfind('/')) +
                               "')\nimport rfc2217_client\nrfc2217_client.main()\n";
    std::map<std::string, std::string> report;
    std::istringstream lines(test::run_python(script, std::to_string(port) + " " + application));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

class TelnetWorkerPyserial : public test::TelnetWorkerFixture {
protected:
    // The server's part: every accepted connection goes to the handshake.
    void Accept() {
        acceptor->async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;
            std::error_code ignored;
            const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ignored);
            worker->Handshake(std::make_shared<Peer>(std::move(socket), remote));
            Accept();
        });
    }

    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
};

enum class Device { kVirtual, kWithLines, kWithoutLines };

const char* device_name(Device device) {
    switch (device) {
        case Device::kVirtual:
            return "VirtualPort";
        case Device::kWithLines:
            return "DeviceWithLines";
        default:
            return "DeviceWithoutLines";
    }
}

void PrintTo(Device device, std::ostream* out) {
    *out << device_name(device);
}

class TelnetWorkerPyserialPorts : public TelnetWorkerPyserial,
                                  public ::testing::WithParamInterface<Device> {};

TEST_P(TelnetWorkerPyserialPorts, ExchangesDataAndSetsThePort) {
    test::FakeLineIo lines;  // for the devices' ports, made below
    lines.fail_get = GetParam() == Device::kWithoutLines;
    lines.fail_set = lines.fail_get;
    std::unique_ptr<test::PseudoTerminal> device;
    std::string application;
    if (GetParam() == Device::kVirtual) {
        application = dir / "ttyP0";
        MakeWorker(application, true);
    } else {
        // A device opened by its path; the script inherits its other end (no close-on-exec).
        device = std::make_unique<test::PseudoTerminal>();
        application = "fd:" + std::to_string(device->master());
        MakeWorker(device->slave_path(), false);
    }
    worker->OpenSerialPort();
    ASSERT_NE(worker->port(), nullptr);
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        worker->workloop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Accept();
    const uint16_t port = acceptor->local_endpoint().port();

    std::thread loop([this] { worker->workloop.run(); });
    std::map<std::string, std::string> report;
    try {
        report = run_client(port, application);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The acceptor goes on the loop's thread, then the loop ends.
    asio::post(worker->workloop, [this] {
        acceptor.reset();
        worker->StopWorkloop();
    });
    loop.join();

    EXPECT_EQ(report["to_port"], "True");
    EXPECT_EQ(report["from_port"], "True");
    EXPECT_EQ(report["baud"], "True");
    EXPECT_EQ(report["stop_bits"], "True");
    EXPECT_EQ(report["rtscts"], "True");
    EXPECT_EQ(report["no_flow"], "True");
    EXPECT_EQ(report["parity"], "remote rejected value for option 'parity'");
    EXPECT_EQ(report["bytesize"], "remote rejected value for option 'datasize'");
    EXPECT_EQ(report["control"], "answered");
    EXPECT_EQ(report["after"], "True");
    // The peer changed the device, not the connection's settings.
    EXPECT_EQ(connection.Params().serial.baud_rate, 9600u);
    EXPECT_EQ(connection.Params().serial.stop_bits, kStopBitsOne);
    if (GetParam() == Device::kWithLines) {
        EXPECT_EQ(lines.lines & (TIOCM_DTR | TIOCM_RTS), unsigned{TIOCM_DTR | TIOCM_RTS});
        EXPECT_EQ(lines.breaks, (std::vector<bool>{true, false}));
    }
}

INSTANTIATE_TEST_SUITE_P(TelnetWorker, TelnetWorkerPyserialPorts,
                         ::testing::Values(Device::kVirtual, Device::kWithLines, Device::kWithoutLines),
                         [](const auto& test_case) { return std::string(device_name(test_case.param)); });

}  // namespace
}  // namespace kovrel
