/*
 * Exercises a virtual serial port backed by a pseudo-terminal whose slave is published through a
 * symbolic link at a chosen path. The helpers inspect links without following them, count
 * /dev/ptmx descriptors to catch a leaked master, and read with a poll timeout so a missing byte
 * ends a test instead of hanging it. The fixture gives each test an io_context, a temporary
 * directory and a captured log. Tests open the port, act on the link or the slave from the
 * application side, then destroy the port and check what was left on disk and in the log.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/serial/VirtualSerialPort.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/PseudoTerminal.h"

namespace kovrel {
namespace {

using test::CapturedLog;
using test::TempDir;

std::string link_target(const std::string& path) {
    std::array<char, 4096> buffer{};
    // readlink does not add a terminator, so the returned length bounds the string; a path that is
    // not a link yields an empty string.
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

bool is_link(const std::string& path) {
    struct stat status {};
    // lstat is used so that a dangling link, such as one to a missing /dev/pts entry, still counts
    // as a link.
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pseudo-terminal masters this process holds open.
size_t open_masters() {
    size_t count = 0;
    // Each descriptor is resolved to its target; "." and ".." fail readlink and are skipped.
    // Without /proc the count is 0 before and after, so comparisons trivially pass.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            std::array<char, 256> target{};
            const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
            // Reading at most size-1 bytes into a zeroed array keeps the target terminated for the
            // string comparison.
            if (readlink(fd.c_str(), target.data(), target.size() - 1) > 0 &&
                std::string(target.data()) == "/dev/ptmx")
                ++count;
        }
        closedir(dir);
    }
    return count;
}

std::string read_some(int fd, size_t count) {
    std::string data;
    // Each wait lasts up to 30000 ms. A timeout, error or end of file stops the loop and returns
    // the bytes gathered so far, so a short read shows up as a mismatched string.
    while (data.size() < count) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, 30000) <= 0) break;
        char buffer[256];
        // Asking only for the remaining count keeps later bytes unread for the next call.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - data.size()));
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

class VirtualSerialPortTest : public ::testing::Test {
protected:
    std::unique_ptr<VirtualSerialPort> MakePort(const std::string& path) {
        return std::make_unique<VirtualSerialPort>(loop, path, 3000);
    }

    asio::io_context loop;
    TempDir dir;
    CapturedLog log;
};

TEST_F(VirtualSerialPortTest, CarriesBytesBothWaysThroughTheLink) {
    const std::string link = dir / "ttyV0";
    auto port = MakePort(link);
    ASSERT_TRUE(port->Open());
    ASSERT_TRUE(port->is_open());
    EXPECT_EQ(link_target(link), port->slave());
    EXPECT_EQ(log.Count(kLogDebug, "Virtual port slave is " + port->slave()), 1u);

    const int application = test::open_raw_terminal(link);
    ASSERT_GE(application, 0);
    ASSERT_EQ(write(application, "to port", 7), 7);
    EXPECT_EQ(read_some(port->native_handle(), 7), "to port");
    ASSERT_EQ(write(port->native_handle(), "to app\r\n", 8), 8);
    EXPECT_EQ(read_some(application, 8), "to app\r\n");  // raw: no CR/LF translation
    close(application);
}

TEST_F(VirtualSerialPortTest, IsPreparedBeforeItsLinkAppears) {
    const std::string link = dir / "ttyV0";
    auto port = MakePort(link);
    // Starts as true so that a preparation callback that never runs fails the check below.
    bool linked_while_preparing = true;
    ASSERT_TRUE(port->Open([&](SerialPort& opened) {
        linked_while_preparing = is_link(link);
        termios settings{};
        ASSERT_EQ(tcgetattr(opened.native_handle(), &settings), 0);
        cfsetspeed(&settings, B57600);
        // The speed is set through the master handle, and the application later reads the same
        // speed through the slave opened via the link.
        ASSERT_EQ(tcsetattr(opened.native_handle(), TCSANOW, &settings), 0);
    }));
    // The preparation must run before the link is created, so an application can never open a
    // half-configured port.
    EXPECT_FALSE(linked_while_preparing);
    const int application = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(application, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(application, &found), 0);
    EXPECT_EQ(cfgetospeed(&found), static_cast<speed_t>(B57600));
    close(application);
}

TEST_F(VirtualSerialPortTest, APreparationThatThrowsPublishesNothingAndLeavesNoMasterOpen) {
    const std::string link = dir / "ttyV0";
    const size_t masters = open_masters();
    auto port = MakePort(link);
    // The exception from the preparation propagates out of Open instead of turning into a false
    // result.
    EXPECT_THROW(port->Open([](SerialPort&) { throw std::runtime_error("refused"); }), std::runtime_error);
    EXPECT_FALSE(is_link(link));
    // The port is destroyed before counting, so the master may be closed either inside Open or at
    // destruction.
    port.reset();
    EXPECT_EQ(open_masters(), masters);
}

TEST_F(VirtualSerialPortTest, SlaveGetsGroupDialoutAndReadWriteForOwnerAndGroup) {
    auto port = MakePort(dir / "ttyV0");
    ASSERT_TRUE(port->Open());
    struct stat status {};
    ASSERT_EQ(stat(port->slave().c_str(), &status), 0);
    // Owner and group get read and write, and others get nothing.
    EXPECT_EQ(status.st_mode & 0660, 0660u);
    EXPECT_EQ(status.st_mode & 0007, 0u);
    const group* dialout = getgrnam("dialout");
    // Without a dialout group, the group is left alone and a notice says so exactly once.
    if (dialout != nullptr) {
        EXPECT_EQ(status.st_gid, dialout->gr_gid);
        EXPECT_EQ(log.Count(kLogNotice, "Virtual port group owner is left default"), 0u);
    } else {
        EXPECT_EQ(log.Count(kLogNotice, "Virtual port group owner is left default"), 1u);
    }
}

TEST_F(VirtualSerialPortTest, ReplacesAStaleLinkAndRemovesItsOwnAtClose) {
    const std::string link = dir / "ttyV0";
    // A dangling link is treated as stale and replaced without any error-level line.
    ASSERT_EQ(symlink("/dev/pts/does-not-exist", link.c_str()), 0);
    auto port = MakePort(link);
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(link_target(link), port->slave());
    port.reset();
    EXPECT_FALSE(is_link(link));
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 0u);
}

TEST_F(VirtualSerialPortTest, ReplacesALinkToAFileWithoutTouchingTheFile) {
    const std::string file = dir / "precious";
    std::ofstream(file) << "keep me";
    const std::string link = dir / "ttyV0";
    // The port replaces the link itself and does not follow it, so the file it pointed to keeps
    // its content.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    auto port = MakePort(link);
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(link_target(link), port->slave());
    EXPECT_EQ(read_file(file), "keep me");
}

TEST_F(VirtualSerialPortTest, LeavesALinkThatIsNoLongerItsOwn) {
    const std::string link = dir / "ttyV0";
    auto port = MakePort(link);
    ASSERT_TRUE(port->Open());
    ASSERT_EQ(unlink(link.c_str()), 0);
    // A link that now points elsewhere is no longer the port's own, so destruction leaves it
    // untouched.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    port.reset();
    EXPECT_EQ(link_target(link), "/dev/null");
}

TEST_F(VirtualSerialPortTest, LeavesAFileThatTookTheLinksPlace) {
    const std::string link = dir / "ttyV0";
    auto port = MakePort(link);
    ASSERT_TRUE(port->Open());
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::ofstream(link) << "someone else's";
    port.reset();
    EXPECT_EQ(read_file(link), "someone else's");
}

struct Occupant {
    const char* name;
    std::function<int(const std::string&)> make;  // 0 on success
};

void PrintTo(const Occupant& occupant, std::ostream* out) {
    *out << occupant.name;
}

class VirtualSerialPortRefusal : public VirtualSerialPortTest,
                                 public ::testing::WithParamInterface<Occupant> {};

TEST_P(VirtualSerialPortRefusal, LeavesAnythingButALinkIntactAndFails) {
    const std::string path = dir / "ttyV0";
    // The occupant is created before the port exists. The lstat snapshot lets the end of the test
    // prove that Open and destruction neither removed nor replaced it.
    ASSERT_EQ(GetParam().make(path), 0) << GetParam().name;
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const size_t masters = open_masters();

    auto port = MakePort(path);
    EXPECT_FALSE(port->Open());
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(open_masters(), masters);  // the master was closed again
    // The path appears quoted in exactly one error line, next to the general creation failure.
    EXPECT_EQ(log.Count(kLogErr, "\"" + path + "\""), 1u);
    EXPECT_EQ(log.Count(kLogErr, "Failed to create virtual port"), 1u);
    port.reset();

    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, VirtualSerialPortRefusal,
    ::testing::Values(
        Occupant{"file", [](const std::string& p) { return (std::ofstream(p) << "data") ? 0 : -1; }},
        Occupant{"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
        Occupant{"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
        Occupant{"device",
                 [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }}),
    [](const ::testing::TestParamInfo<Occupant>& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualSerialPortTest, FailedCreationLogsTwiceAndLeavesNoMasterOpen) {
    // The parent directory does not exist, so creating the link fails with system error 2.
    const std::string path = dir / "missing-dir/ttyV0";
    const size_t masters = open_masters();
    auto port = MakePort(path);
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(open_masters(), masters);
    EXPECT_EQ(log.Count(kLogErr, "Failed to create symlink to virtual port file: (asio.system:2)"), 1u);
    EXPECT_EQ(log.Count(kLogErr, "Failed to create virtual port: (asio.system:2)"), 1u);
    port.reset();
    // The missing directory is not created on the way.
    EXPECT_EQ(access((dir / "missing-dir").c_str(), F_OK), -1);
}

TEST_F(VirtualSerialPortTest, HasNoModemLinesAndIgnoresLineOperations) {
    auto port = MakePort(dir / "ttyV0");
    ASSERT_TRUE(port->Open());
    const size_t lines_before = log.lines().size();
    bool called = false;
    // An empty optional would mean unknown; 0 means the lines are known and all off.
    EXPECT_EQ(port->GetLines(), std::optional<unsigned int>(0));  // known: all off
    port->SetLines(0x006, 0x006);
    port->SendBreak(true);
    port->Flush(SerialPort::kFlushBoth);
    port->PollLines(0, [&](std::optional<unsigned int>) { called = true; });
    // Running the loop gives any posted handler a chance to call back; the flag staying false
    // shows the poll never reports.
    loop.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
    EXPECT_EQ(log.lines().size(), lines_before);
}

TEST_F(VirtualSerialPortTest, ApplicationClosingTheSlaveMakesTheMasterFailWithEio) {
    auto port = MakePort(dir / "ttyV0");
    ASSERT_TRUE(port->Open());
    const int application = test::open_raw_terminal(dir / "ttyV0");
    ASSERT_GE(application, 0);
    // Closing the only slave descriptor the application held makes the next read on the master
    // fail with EIO, reported in the system category.
    close(application);
    std::array<char, 16> buffer{};
    std::error_code error;
    port->read_some(asio::buffer(buffer), error);
    EXPECT_EQ(error, std::error_code(EIO, asio::system_category()));
}

}  // namespace
}  // namespace kovrel
