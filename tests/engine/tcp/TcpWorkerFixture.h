#pragma once
// A raw TCP worker on a server connection with a virtual port, its workloop
// driven by the test thread, and plain loopback sockets as its peers: the
// test accepts them on the workloop and hands them to the handshake.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ServerConnection.h"
#include "engine/crypto/RsaKeysProvider.h"
#include "engine/tcp/RawTcpWorker.h"
#include "support/CapturedLog.h"
#include "support/PseudoTerminal.h"
#include "support/RunLoop.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

namespace kovrel::test {

// A read that never waits, on a socket or a terminal.
inline ssize_t recv_or_read(int fd, char* buffer, size_t size) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) return -1;
    return read(fd, buffer, size);
}

// Bytes that show their place in the stream, so loss and reordering show.
inline std::string stream_pattern(size_t from, size_t count) {
    std::string data(count, '\0');
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((from + i) * 7 % 251);
    return data;
}

class TestRawWorker final : public RawTcpWorker {
public:
    using RawTcpWorker::RawTcpWorker;
    using TcpWorker::Handshake;
    using TcpWorker::handshakes;
    using TcpWorker::latest;
    using TcpWorker::peers;
    using Worker::CloseSerialPort;
    using Worker::OpenSerialPort;
    using Worker::SerialQueueMark;
    using Worker::SerialQueueSize;

    void DescribeStatus(pugi::xml_node) override {}

    bool accept_incoming = true;
    std::map<const Peer*, int> errors;  // OnPeerError calls per peer

protected:
    void Start() override {}
    void Stop() override {}
    void WriteFromSerial(const uint8_t* data, size_t length) override {
        Broadcast(MakeSendBuffer(data, length));
    }
    bool CanAcceptPeer() override { return true; }
    bool AcceptIncomingFrom(const PeerPtr&) override { return accept_incoming; }
    void OnPeerError(const PeerPtr& peer, const std::error_code& error) override {
        ++errors[peer.get()];
        RawTcpWorker::OnPeerError(peer, error);
    }
};

class TcpWorkerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys_ = std::make_shared<RsaKeysProvider>(4); }
    static void TearDownTestSuite() { keys_.reset(); }

    // `mode` holds attributes of the server element; `inner` its children.
    void MakeWorker(const std::string& mode = "", const std::string& inner = "") {
        connection = std::make_unique<ServerConnection>(keys_);
        Configure(mode, inner);
        worker = std::make_unique<TestRawWorker>(connection.get(), keys_);
        guard = std::make_unique<Guard>(worker->workloop.get_executor());
        worker->Run();  // opens the port unless it opens on demand
        acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            worker->workloop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        Accept();
    }

    void Configure(const std::string& mode, const std::string& inner = "") {
        pugi::xml_document document;
        const std::string xml = "<connection port=\"" + link + "\" virtual=\"true\"><server " + mode + ">" +
                                inner + "</server></connection>";
        ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
        const OperationResult result = connection->Configure(document.document_element());
        ASSERT_TRUE(result.ok) << result.message;
    }

    // Connects a client and runs the loop until its peer is listed (or only
    // accepted, when `listed` is false).
    std::unique_ptr<TcpStream> Connect(bool listed = true) {
        const size_t before = worker->peers.size();
        const int accepted_before = accepted;
        auto client = std::make_unique<TcpStream>(TcpStream::Connect(listen_port()));
        EXPECT_TRUE(client->Open());
        EXPECT_TRUE(RunUntil([&] { return accepted > accepted_before; }));
        if (listed) {
            EXPECT_TRUE(RunUntil([&] { return worker->peers.size() > before; }));
        }
        return client;
    }

    // The application's end of the virtual port, opened once.
    int Application() {
        if (application < 0) application = open_raw_terminal(link);
        EXPECT_GE(application, 0);
        return application;
    }

    // Ends the worker as its connection does, after the loop has stopped.
    void DestroyWorker() {
        acceptor.reset();
        guard.reset();
        worker.reset();
    }

    void TearDown() override {
        if (application >= 0) close(application);
        DestroyWorker();
        connection.reset();
    }

    template <typename Condition>
    bool RunUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return run_until(worker->workloop, condition, limit);
    }

    // Runs the loop while reading `fd` without blocking, until `count` bytes
    // arrived; returns what arrived.
    std::string Collect(int fd, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string got;
        RunUntil(
            [&] {
                char chunk[65536];
                ssize_t n;
                while (got.size() < count &&
                       (n = recv_or_read(fd, chunk, std::min(sizeof chunk, count - got.size()))) > 0)
                    got.append(chunk, static_cast<size_t>(n));
                return got.size() >= count;
            },
            limit);
        return got;
    }

    uint16_t listen_port() const { return acceptor->local_endpoint().port(); }

    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    static inline std::shared_ptr<RsaKeysProvider> keys_;
    CapturedLog log;
    TempDir dir;
    const std::string link = dir / "ttyV0";
    std::unique_ptr<ServerConnection> connection;
    std::unique_ptr<TestRawWorker> worker;
    std::unique_ptr<Guard> guard;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    int accepted = 0;
    int application = -1;

private:
    void Accept() {
        acceptor->async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;
            const asio::ip::tcp::endpoint remote = socket.remote_endpoint();
            worker->Handshake(std::make_shared<Peer>(std::move(socket), remote));
            ++accepted;
            Accept();
        });
    }
};

}  // namespace kovrel::test
