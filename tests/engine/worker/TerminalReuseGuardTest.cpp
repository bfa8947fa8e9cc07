#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine/worker/TerminalReuseGuard.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"

namespace kovrel::test {
namespace {

using Verdict = TerminalReuseGuard::Verdict;

// Only the test's own pseudo-terminals are opened here, never a number that
// another program may have taken.
class TerminalReuseGuardTest : public ::testing::Test {
protected:
    void SetUp() override { slave = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY); }
    void TearDown() override {
        if (slave >= 0) close(slave);
    }
    void Link(const std::string& target) {
        const std::string temporary = link + ".new";
        ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
        ASSERT_EQ(std::rename(temporary.c_str(), link.c_str()), 0);
    }

    PseudoTerminal terminal;
    int slave = -1;
    TempDir dir;
    const std::string link = dir / "by-id";
    TerminalReuseGuard guard;
};

TEST_F(TerminalReuseGuardTest, APseudoTerminalNamedDirectlyIsNeverOpenedAgainOnceItHungUp) {
    guard.Opened(terminal.slave_path(), slave);
    EXPECT_EQ(guard.Check(terminal.slave_path()), Verdict::kOpen);  // closed by the daemon, not hung up
    guard.Lost();
    EXPECT_EQ(guard.Check(terminal.slave_path()), Verdict::kNever);
}

TEST_F(TerminalReuseGuardTest, APseudoTerminalBehindALinkWaitsForTheLinkToBeMadeAnew) {
    Link(terminal.slave_path());
    guard.Opened(link, slave);
    guard.Lost();
    EXPECT_EQ(guard.Check(link), Verdict::kAwaitLink);
    // The same name in a new link: only the link itself tells.
    Link(terminal.slave_path());
    EXPECT_EQ(guard.Check(link), Verdict::kOpen);
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(guard.Check(link), Verdict::kOpen);  // whatever comes there next is new
    // A successful open starts afresh.
    Link(terminal.slave_path());
    guard.Opened(link, slave);
    EXPECT_EQ(guard.Check(link), Verdict::kOpen);
}

TEST_F(TerminalReuseGuardTest, OtherDevicesComeBackAtTheirPath) {
    const int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    Link("/dev/null");
    for (const std::string& path : {std::string("/dev/null"), link}) {
        guard.Opened(path, null);
        guard.Lost();
        EXPECT_EQ(guard.Check(path), Verdict::kOpen) << path;
    }
    close(null);
}

}  // namespace
}  // namespace kovrel::test
