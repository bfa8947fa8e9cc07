#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "engine/handshake/HandshakeResult.h"
#include "engine/handshake/HandshakeSocket.h"

namespace kovrel {
namespace {

using namespace std::chrono_literals;

// A connected socket pair: ours_ is the end under test.
class HandshakeSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours_ = fds[0];
        theirs_ = fds[1];
    }
    void TearDown() override {
        close(ours_);
        if (theirs_ >= 0) close(theirs_);
    }
    void CloseTheirs() {
        close(theirs_);
        theirs_ = -1;
    }

    int ours_ = -1;
    int theirs_ = -1;
};

TEST_F(HandshakeSocketTest, ReadsExactlyWhatArrivesInPieces) {
    HandshakeSocket socket(ours_, 5s);
    std::thread writer([this] {
        for (std::uint8_t i = 0; i < 6; ++i) {
            ASSERT_EQ(write(theirs_, &i, 1), 1);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::uint8_t bytes[6] = {};
    EXPECT_FALSE(socket.Read(bytes, sizeof bytes));
    writer.join();
    EXPECT_EQ(bytes[5], 5);
}

TEST_F(HandshakeSocketTest, EndOfStreamInsideAMessageIsEndOfFile) {
    HandshakeSocket socket(ours_, 5s);
    ASSERT_EQ(write(theirs_, "ab", 2), 2);
    CloseTheirs();
    std::uint8_t bytes[4];
    EXPECT_EQ(socket.Read(bytes, sizeof bytes), std::error_code(asio::error::eof));
}

TEST_F(HandshakeSocketTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    HandshakeSocket socket(ours_, 5s);
    CloseTheirs();
    const std::uint8_t bytes[148] = {};
    EXPECT_EQ(socket.Write(bytes, sizeof bytes).value(), EPIPE);
}

TEST_F(HandshakeSocketTest, ASilentPeerTimesOutAndAFullOneToo) {
    HandshakeSocket socket(ours_, 100ms);
    std::uint8_t byte;
    EXPECT_EQ(socket.Read(&byte, 1), handshake_timed_out());
    // The peer reads nothing, so the socket's buffers fill and the write waits.
    std::vector<std::uint8_t> lots(16 << 20);
    EXPECT_EQ(socket.Write(lots.data(), lots.size()), handshake_timed_out());
}

TEST_F(HandshakeSocketTest, AbortEndsAWaitingReadAndEveryLaterCall) {
    HandshakeSocket socket(ours_);  // the full limit: only the abort can end the read
    std::thread aborter([&socket] {
        std::this_thread::sleep_for(100ms);
        socket.Abort();
    });
    std::uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.Read(&byte, 1), handshake_cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    aborter.join();
    EXPECT_EQ(socket.Write(&byte, 1), handshake_cancelled());
}

}  // namespace
}  // namespace kovrel
