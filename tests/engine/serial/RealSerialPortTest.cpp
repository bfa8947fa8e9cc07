#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/CapturedLog.h"
#include "engine/serial/FakeLineIo.h"
#include "engine/serial/RealSerialPort.h"
#include "support/PseudoTerminal.h"

namespace kovrel {
namespace {

using test::CapturedLog;
using test::FakeLineIo;

constexpr unsigned int kDtr = 0x002, kRts = 0x004, kCts = 0x020, kDsr = 0x100;

class RealSerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = std::make_unique<RealSerialPort>(loop, terminal.slave_path(), 3000);
        ASSERT_TRUE(port->Open());
    }

    asio::io_context loop;
    CapturedLog log;
    FakeLineIo lines;  // before the port, which takes the seam when it is made
    test::PseudoTerminal terminal;
    std::unique_ptr<RealSerialPort> port;
};

TEST_F(RealSerialPortTest, OpensNonBlockingAndRaw) {
    EXPECT_NE(fcntl(port->native_handle(), F_GETFL) & O_NONBLOCK, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(port->native_handle(), &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_NE(settings.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
}

TEST(RealSerialPort, MissingDeviceFailsWithTheSystemError) {
    CapturedLog log;
    asio::io_context loop;
    RealSerialPort port(loop, "/dev/kovrel-no-such-device", 3000);
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(log.Count(kLogErr, "Failed to open serial device: (asio.system:2) No such file or directory"),
              1u);
}

TEST(SerialPort, ReportErrnoNeverReportsSuccessAndKeepsCancellationQuiet) {
    CapturedLog log;
    asio::io_context loop;
    RealSerialPort port(loop, "/dev/ttyX", 3000);
    errno = 0;
    EXPECT_EQ(port.ReportErrno("step"), std::error_code(EIO, asio::system_category()));
    EXPECT_EQ(log.Count(kLogErr, "step: (asio.system:5) Input/output error"), 1u);
    errno = ECANCELED;
    EXPECT_EQ(port.ReportErrno("step").value(), ECANCELED);
    EXPECT_EQ(log.lines().size(), 1u);
}

struct LineChange {
    unsigned int before, mask, value, after;
};

void PrintTo(const LineChange& c, std::ostream* out) {
    *out << std::hex << "lines 0x" << c.before << ", mask 0x" << c.mask << ", value 0x" << c.value
         << std::dec;
}

class RealSerialPortLines : public RealSerialPortTest, public ::testing::WithParamInterface<LineChange> {};

TEST_P(RealSerialPortLines, ChangesOnlyTheMaskedLines) {
    lines.lines = GetParam().before;
    port->SetLines(GetParam().mask, GetParam().value);
    EXPECT_EQ(lines.lines, GetParam().after);
    EXPECT_EQ(port->GetLines(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealSerialPortLines,
    ::testing::Values(LineChange{kDtr | kRts, kDtr, 0, kRts}, LineChange{kDtr, kDtr | kRts, kRts, kRts},
                      LineChange{kCts | kDsr, kDtr | kRts, kDtr | kRts, kCts | kDsr | kDtr | kRts},
                      LineChange{kDtr | kCts, 0, kRts, kDtr | kCts}),
    [](const ::testing::TestParamInfo<LineChange>& param_info) {
        return "mask_" + std::to_string(param_info.param.mask) + "_value_" +
               std::to_string(param_info.param.value);
    });

TEST_F(RealSerialPortTest, SetLinesLogsBothSteps) {
    lines.lines = kDtr | kRts;
    port->SetLines(kDtr | kRts, kRts);
    EXPECT_EQ(log.Count(kLogDebug, "change lines request: 0006/0004"), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "lines changed: 0006 => (0006/0004) => 0004"), 1u);
}

TEST_F(RealSerialPortTest, LineFailuresAreReportedAndChangeNothing) {
    lines.lines = kDtr;
    lines.fail_get = true;
    EXPECT_EQ(port->GetLines(), std::nullopt);  // unknown, not all off
    port->SetLines(kRts, kRts);
    EXPECT_EQ(lines.lines, kDtr);
    // The second failure waits for the summary.
    EXPECT_EQ(log.Count(kLogErr, "Cannot get signal lines: (asio.system:25)"), 1u);

    lines.fail_get = false;
    lines.fail_set = true;
    port->SetLines(kRts, kRts);
    EXPECT_EQ(lines.lines, kDtr);
    EXPECT_EQ(log.Count(kLogErr, "Cannot set signal lines: (asio.system:25)"), 1u);
}

TEST_F(RealSerialPortTest, BreakOnSetsAndBreakOffClearsTheCondition) {
    port->SendBreak(true);
    port->SendBreak(false);
    EXPECT_EQ(lines.breaks, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.Count(kLogDebug, "send break: 1"), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "send break: 0"), 1u);
}

TEST_F(RealSerialPortTest, FlushDiscardsOnlyTheKindAsked) {
    terminal.Write("stale");
    ASSERT_TRUE(test::wait_until([&] {
        int waiting = 0;
        return ioctl(port->native_handle(), FIONREAD, &waiting) == 0 && waiting == 5;
    }));
    for (uint8_t kind : {0, 2, 4}) port->Flush(kind);
    int waiting = 0;
    ASSERT_EQ(ioctl(port->native_handle(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 5);
    port->Flush(SerialPort::kFlushInput);
    ASSERT_EQ(ioctl(port->native_handle(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    for (int kind : {0, 1, 2, 4}) EXPECT_EQ(log.Count(kLogDebug, "flush: " + std::to_string(kind)), 1u);
}

TEST_F(RealSerialPortTest, PollReportsTheLinesOnce) {
    lines.lines = kCts | kDsr;
    std::vector<std::optional<unsigned int>> seen;
    port->PollLines(1, [&](std::optional<unsigned int> bits) { seen.push_back(bits); });
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned int>>{kCts | kDsr}));
}

TEST_F(RealSerialPortTest, OnlyTheLatestPollCallsBack) {
    std::vector<int> seen;
    port->PollLines(1, [&](std::optional<unsigned int>) { seen.push_back(1); });
    port->PollLines(1, [&](std::optional<unsigned int>) { seen.push_back(2); });
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen, (std::vector<int>{2}));
}

TEST_F(RealSerialPortTest, CancelledOrDestroyedPollNeverCallsBack) {
    bool called = false;
    port->PollLines(1, [&](std::optional<unsigned int>) { called = true; });
    port->CancelPoll();
    loop.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);

    port->PollLines(0, [&](std::optional<unsigned int>) { called = true; });
    usleep(2000);  // the timer is due; its handler must still not run
    port.reset();
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
}

// A failed read calls back all the same, so that its poller can poll again,
// and its failure joins those of the other reads in one summary.
TEST_F(RealSerialPortTest, FailedPollReadCallsBackWithNothingAndIsSummarised) {
    lines.lines = kCts;
    lines.fail_get = true;
    EXPECT_EQ(port->GetLines(), std::nullopt);
    std::vector<std::optional<unsigned int>> seen;
    const auto poll_once = [&] {
        port->PollLines(1, [&](std::optional<unsigned int> bits) { seen.push_back(bits); });
        const size_t before = seen.size();
        return test::wait_until([&] {
            loop.run_for(std::chrono::milliseconds(10));
            return seen.size() > before;
        });
    };
    ASSERT_TRUE(poll_once());
    lines.fail_get = false;
    ASSERT_TRUE(poll_once());
    EXPECT_EQ(seen, (std::vector<std::optional<unsigned int>>{std::nullopt, kCts}));
    EXPECT_EQ(log.Count(kLogErr, "Cannot get signal lines: (asio.system:25)"), 1u);

    port.reset();
    EXPECT_EQ(log.Count(kLogErr, "Cannot get signal lines: Inappropriate ioctl for device: repeated 1 times"), 1u);
}

}  // namespace
}  // namespace kovrel
