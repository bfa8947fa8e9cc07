#pragma once
// A Telnet worker on a server connection, with its peers handed over from a
// loopback listener and their remote ends held by the test.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ServerConnection.h"
#include "engine/crypto/RsaKeysProvider.h"
#include "engine/tcp/TelnetWorker.h"
#include "support/CapturedLog.h"
#include "support/RunLoop.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

namespace kovrel::test {

using Bytes = std::vector<uint8_t>;

// The roles' part, reduced to what the tests need: the code form and access
// to the peer operations.
class TestTelnetWorker final : public TelnetWorker {
public:
    using TcpWorker::Handshake;
    using TcpWorker::peers;
    using TelnetWorker::CanAcceptPeer;
    using TelnetWorker::OnPeerData;
    using TelnetWorker::RemovePeer;
    using TelnetWorker::TelnetWorker;
    using Worker::OpenSerialPort;
    using Worker::SerialQueueMark;
    using Worker::SerialQueueSize;

    void DescribeStatus(pugi::xml_node) override {}

    bool client = false;

protected:
    void Start() override {}
    void Stop() override {}

private:
    bool IsClient() const override { return client; }
};

class TelnetWorkerFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() { keys_ = std::make_shared<RsaKeysProvider>(1); }
    static void TearDownTestSuite() {
        keys_->Stop();
        keys_.reset();
    }

protected:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    // A server connection with Telnet at `path`; the worker's loop is run by
    // the test thread.
    void MakeWorker(const std::string& path, bool is_virtual, uint32_t poll = 0) {
        const std::string xml = fmt::format(R"(<connection port="{}" virtual="{}"><server><local port="0"/>)"
                                            R"(<telnet enabled="true" poll="{}"/></server></connection>)",
                                            path, is_virtual ? "true" : "false", poll);
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(xml.c_str()));
        const OperationResult result = connection.Configure(document.document_element());
        ASSERT_TRUE(result.ok) << result.message;
        worker = std::make_unique<TestTelnetWorker>(&connection, keys_);
        guard = std::make_unique<Guard>(worker->workloop.get_executor());
    }

    void TearDown() override {
        remotes.clear();
        guard.reset();
        worker.reset();
    }

    // Runs the workloop until `condition` holds (30 s at most).
    template <typename Condition>
    bool RunUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return run_until(worker->workloop, condition, limit);
    }

    // A new peer through the handshake (nothing to exchange without
    // encryption and password); returns its remote end's index.
    size_t Connect() {
        TcpStream remote = TcpStream::Connect(listener.port());
        TcpStream accepted = listener.Accept();
        EXPECT_TRUE(remote.Open() && accepted.Open()) << "no loopback connection";
        fcntl(remote.fd(), F_SETFL, fcntl(remote.fd(), F_GETFL) | O_NONBLOCK);
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), remote.LocalPort());
        asio::ip::tcp::socket socket(worker->workloop);
        socket.assign(asio::ip::tcp::v4(), accepted.Release());
        worker->Handshake(std::make_shared<Peer>(std::move(socket), endpoint));
        remotes.push_back(std::move(remote));
        return remotes.size() - 1;
    }

    // Reads from a remote end, running the loop meanwhile, until `count`
    // bytes arrived or 30 s passed.
    Bytes Receive(size_t remote, size_t count) {
        Bytes received;
        RunUntil([&] {
            uint8_t buffer[4096];
            const ssize_t n =
                ::read(remotes[remote].fd(), buffer, std::min(sizeof buffer, count - received.size()));
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
            return received.size() >= count;
        });
        return received;
    }

    // Everything that arrives within `time`.
    Bytes ReceiveFor(size_t remote, std::chrono::milliseconds time) {
        Bytes received;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            worker->workloop.run_one_for(std::chrono::milliseconds(5));
            uint8_t buffer[4096];
            const ssize_t n = ::read(remotes[remote].fd(), buffer, sizeof buffer);
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
        }
        return received;
    }

    // True once the remote end reads the end of the stream.
    bool Closed(size_t remote) {
        return RunUntil([&] {
            uint8_t byte;
            return ::read(remotes[remote].fd(), &byte, 1) == 0;
        });
    }

    void Send(size_t remote, const Bytes& bytes) {
        ASSERT_EQ(::write(remotes[remote].fd(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    CapturedLog log;
    TempDir dir;
    ServerConnection connection{nullptr};
    TcpListener listener;
    std::unique_ptr<TestTelnetWorker> worker;
    std::unique_ptr<Guard> guard;
    std::vector<TcpStream> remotes;

private:
    static inline std::shared_ptr<RsaKeysProvider> keys_;
};

}  // namespace kovrel::test
