#pragma once
// A worker whose network side records packets, on a UDP connection configured
// from XML, with its workloop driven by the test thread.

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/UdpConnection.h"
#include "support/CapturedLog.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "engine/worker/Worker.h"
#include "support/PseudoTerminal.h"

namespace kovrel::test {

class RecordingWorker final : public Worker {
public:
    using Worker::CloseSerialPort;
    using Worker::HoldSerialReads;
    using Worker::OpenSerialPort;
    using Worker::QueueSerialAction;
    using Worker::SerialQueueOverMark;
    using Worker::SerialQueueSize;
    using Worker::Worker;
    using Worker::WriteToSerial;

    void DescribeStatus(pugi::xml_node) override {}

    std::vector<std::string> packets;
    int starts = 0, stops = 0, opened = 0, closing = 0, below_mark = 0;
    int throw_next = 0;         // this many packets are refused with an exception
    int throw_when_opened = 0;  // this many openings of the port throw once the port is in place

    std::string Joined() const {
        std::string all;
        for (const auto& packet : packets) all += packet;
        return all;
    }

protected:
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    void WriteFromSerial(const uint8_t* data, size_t length) override {
        if (throw_next > 0 && throw_next--) throw std::runtime_error("network side failed");
        packets.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void OnSerialPortOpened() override {
        ++opened;
        if (throw_when_opened > 0 && throw_when_opened--)
            throw std::runtime_error("putting the port to use failed");
    }
    void OnSerialPortClosing() override { ++closing; }
    void OnSerialQueueBelowMark() override { ++below_mark; }
};

inline std::error_code configure(Connection& connection, const std::string& inner,
                                 const std::string& attributes = "") {
    pugi::xml_document document;
    const std::string xml =
        "<connection " + attributes + ">" + inner + "<udp><local port=\"0\"/></udp></connection>";
    EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
    const OperationResult result = connection.Configure(document.document_element());
    EXPECT_TRUE(result.ok) << result.message;
    return {};
}

inline std::string packets_xml(uint32_t pause, uint32_t wait, uint32_t bytes, int delimiter) {
    return "<packets pause=\"" + std::to_string(pause) + "\" wait=\"" + std::to_string(wait) + "\" bytes=\"" +
           std::to_string(bytes) + "\" char=\"" +
           (delimiter < 0 ? std::string("false") : std::to_string(delimiter)) + "\"/>";
}

class WorkerFixture : public ::testing::Test {
protected:
    // A virtual port at a path of our own: the application side is the link.
    void MakeWorker(const std::string& packets = "", const std::string& serial = "") {
        configure(connection, packets + serial, "port=\"" + link + "\" virtual=\"true\"");
        worker = std::make_unique<RecordingWorker>(&connection);
        guard = std::make_unique<Guard>(worker->workloop.get_executor());
    }

    void SetPackets(uint32_t pause, uint32_t wait, uint32_t bytes, int delimiter) {
        configure(connection, packets_xml(pause, wait, bytes, delimiter));
    }

    // Opens the port and the application's end of it.
    void OpenBoth() {
        worker->OpenSerialPort();
        ASSERT_NE(worker->port(), nullptr);
        application = open_raw_terminal(link);
        ASSERT_GE(application, 0);
    }

    void TearDown() override {
        if (application >= 0) close(application);
        guard.reset();
        worker.reset();
    }

    // Runs the workloop until `condition` holds (30 s at most).
    template <typename Condition>
    bool RunUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return run_until(worker->workloop, condition, limit);
    }

    // One serial read of exactly `data`: it is written by the application and
    // waits whole at the port before the loop may read it.
    void Feed(const std::string& data) {
        const uint64_t before = worker->bytes_read;
        ASSERT_EQ(write(application, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(wait_until([&] {
            int waiting = 0;
            return ioctl(worker->port()->native_handle(), FIONREAD, &waiting) == 0 &&
                   waiting == static_cast<int>(data.size());
        }));
        ASSERT_TRUE(RunUntil([&] { return worker->bytes_read == before + data.size(); }));
    }

    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    CapturedLog log;
    TempDir dir;
    const std::string link = dir / "ttyV0";
    UdpConnection connection;
    std::unique_ptr<RecordingWorker> worker;
    std::unique_ptr<Guard> guard;
    int application = -1;
};

}  // namespace kovrel::test
