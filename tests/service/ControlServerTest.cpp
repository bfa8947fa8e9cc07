// The control server's bounds on the real socket, with limits short enough for a test.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "service/ControlServer.h"
#include "service/Manager.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kovrel {
namespace {

using std::chrono::milliseconds;

const std::string kVersionRequest = R"(<kovrel version="7.0"><version/></kovrel>)";
const std::string kListRequest = R"(<kovrel version="7.0"><getlist/></kovrel>)";

// A blocking client socket of the test's own; closed when it goes.
class TestClient {
public:
    TestClient() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~TestClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connect(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    void ShrinkReceiveBuffer() {
        const int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    bool Send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Everything up to the end of one reply; empty when the server closes or stays silent.
    std::string ReadReply(milliseconds timeout = std::chrono::seconds(30)) {
        std::string got;
        while (got.find("</kovrel>\n") == std::string::npos) {
            if (!Readable(timeout)) return {};
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return {};
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    std::string Exchange(const std::string& request) { return Send(request) ? ReadReply() : std::string(); }

    // True when the server closes the connection within `timeout`, whatever it sent before.
    bool ClosedByServer(milliseconds timeout = std::chrono::seconds(30)) {
        for (;;) {
            if (!Readable(timeout)) return false;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return true;
        }
    }

private:
    bool Readable(milliseconds timeout) {
        pollfd readable{fd_, POLLIN, 0};
        return ::poll(&readable, 1, static_cast<int>(timeout.count())) > 0;
    }

    int fd_;
};

// A server on its own socket, its loop run by a thread of the test.
class ControlServerTest : public ::testing::Test {
protected:
    void Serve(const ControlLimits& limits) {
        server_ = std::make_unique<ControlServer>(loop_, manager_, limits);
        server_->Open(socket_);
        server_->AcceptNext();
        runner_ = std::thread([this] { loop_.run(); });
    }

    ~ControlServerTest() override {
        loop_.stop();
        if (runner_.joinable()) runner_.join();
    }

    // Enough stopped connections to make a listing far larger than the socket buffers.
    void AddManyConnections() {
        for (int n = 0; n < 3000; ++n) {
            pugi::xml_document document;
            const std::string element = "<connection port=\"/dev/port-with-a-long-name-" + std::to_string(n) +
                                        "\"><udp><local port=\"4000\"/></udp></connection>";
            ASSERT_TRUE(document.load_string(element.c_str()));
            ASSERT_TRUE(manager_.CreateConnection(document.first_child(), false).ok);
        }
    }

    std::unique_ptr<TestClient> Connect() {
        auto client = std::make_unique<TestClient>();
        EXPECT_TRUE(client->Connect(socket_));
        return client;
    }

    bool Logged(int level, const std::string& part, std::size_t times = 1) const {
        return test::wait_until([&] { return log_.Count(level, part) >= times; });
    }

    test::TempDir dir_;
    const std::string socket_ = dir_.path() + "/control";
    test::CapturedLog log_{kLogDebug};
    Manager manager_{nullptr, dir_.path() + "/session.xml"};
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
    std::unique_ptr<ControlServer> server_;
    std::thread runner_;
};

ControlLimits short_limits() {
    ControlLimits limits;
    limits.request_time = milliseconds(200);
    limits.reply_time = milliseconds(300);
    limits.accept_report_interval = milliseconds(300);
    return limits;
}

struct StallCase {
    const char* name;
    std::string sent;  // what the client sends before it falls silent
};

void PrintTo(const StallCase& stall, std::ostream* out) {
    *out << stall.name;
}

class ClientWithoutRequest : public ControlServerTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(ClientWithoutRequest, IsClosedWhenItsTimeForARequestPasses) {
    Serve(short_limits());
    const auto stalled = Connect();
    ASSERT_TRUE(stalled->Send(GetParam().sent));
    EXPECT_TRUE(stalled->ClosedByServer());
    EXPECT_TRUE(Logged(kLogInfo, "client sent no complete request within 200 ms, closed"));
    // The limit counts per request: one that came in time was answered first.
    if (GetParam().sent == kVersionRequest) {
        EXPECT_TRUE(Logged(kLogInfo, "client version: "));
    }
    EXPECT_NE(Connect()->Exchange(kVersionRequest), "");
}

INSTANTIATE_TEST_SUITE_P(Stalls, ClientWithoutRequest,
                         ::testing::Values(StallCase{"Silent", ""},
                                           StallCase{"HalfARequest", R"(<kovrel version="7.0"><ver)"},
                                           StallCase{"SilentAfterOneRequest", kVersionRequest}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ControlServerTest, ClientThatTakesNoReplyIsDroppedWhileOthersAreServed) {
    AddManyConnections();
    ControlLimits limits = short_limits();
    limits.request_time = std::chrono::seconds(30);
    limits.reply_time = std::chrono::seconds(3);
    Serve(limits);
    std::vector<std::unique_ptr<TestClient>> sleepers;
    for (int n = 0; n < 3; ++n) {
        sleepers.push_back(Connect());
        sleepers.back()->ShrinkReceiveBuffer();
        ASSERT_TRUE(sleepers.back()->Send(kListRequest));
    }
    ASSERT_TRUE(Logged(kLogDebug, "message arrived: getlist", 3));
    // Served without waiting for the sleepers to be dropped first.
    EXPECT_NE(Connect()->Exchange(kVersionRequest), "");
    EXPECT_LT(log_.Count(kLogErr, "client took no reply"), 3u);
    EXPECT_TRUE(Logged(kLogErr, "client took no reply within 3000 ms, dropped", 3));
    for (const auto& sleeper : sleepers) EXPECT_TRUE(sleeper->ClosedByServer());
}

TEST_F(ControlServerTest, ClientsBeyondTheBoundAreClosedAtOnceWithOneWarningPerBurst) {
    ControlLimits limits;
    limits.max_clients = 3;
    Serve(limits);
    std::vector<std::unique_ptr<TestClient>> served;
    for (int n = 0; n < 3; ++n) {
        served.push_back(Connect());
        ASSERT_NE(served.back()->Exchange(kVersionRequest), "");
    }
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(Connect()->ClosedByServer());
    EXPECT_EQ(log_.Count(kLogWarning, "Too many clients (3 connected), refusing new ones"), 1u);

    served.pop_back();
    ASSERT_TRUE(Logged(kLogInfo, "client is disconnected"));
    served.push_back(Connect());
    EXPECT_NE(served.back()->Exchange(kVersionRequest), "");
    EXPECT_TRUE(Logged(kLogNotice, "Accepting clients again, 3 refused meanwhile"));

    // Full again: a new burst, a new warning.
    EXPECT_TRUE(Connect()->ClosedByServer());
    EXPECT_TRUE(Logged(kLogWarning, "refusing new ones", 2));
    // The clients within the bound were never disturbed.
    for (const auto& client : served) EXPECT_NE(client->Exchange(kVersionRequest), "");
}

// Takes every free descriptor of the process until Restore.
class DescriptorDrought {
public:
    DescriptorDrought() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Fills the gaps below the highest open descriptor too.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~DescriptorDrought() { Restore(); }
    DescriptorDrought(const DescriptorDrought&) = delete;
    DescriptorDrought& operator=(const DescriptorDrought&) = delete;

    void Restore() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    static int HighestOpen() {
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
        return highest;
    }

    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(ControlServerTest, RepeatedAcceptFailuresAreReportedOnceAndThenWithACount) {
    Serve(short_limits());
    // One client served and gone first: the undefined-behaviour checker needs
    // descriptors for types it has not seen yet, and there will be none.
    EXPECT_NE(Connect()->Exchange(kVersionRequest), "");
    ASSERT_TRUE(Logged(kLogDebug, "client destroyed"));
    // The client's own socket is made before the descriptors run out, and connects after.
    TestClient waiting;
    DescriptorDrought drought;
    ASSERT_TRUE(waiting.Connect(socket_));
    ASSERT_TRUE(Logged(kLogErr, "Failed to accept a client: (asio.system:24)"));
    // Retried every 100 ms but reported at most every 300 ms: later lines count what they stand for.
    ASSERT_TRUE(Logged(kLogErr, "times since the last report, last: (asio.system:24)"));
    drought.Restore();
    for (const auto& line : log_.lines()) {
        const auto at = line.text.find("Failed to accept a client ");
        if (at != std::string::npos) {
            EXPECT_GE(std::stoi(line.text.substr(at + 26)), 2) << line.text;
        }
    }
    EXPECT_NE(waiting.Exchange(kVersionRequest), "");
}

}  // namespace
}  // namespace kovrel
