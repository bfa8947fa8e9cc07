// The guard judges a terminal by what it is, never by the name a path holds:
// every case reaches the test's own pseudo-terminal by more than one path.
// A new terminal that took a lost one's number is played by a change of the
// slave's mode, which gives its node a new change time as a new node has.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/Loggable.h"
#include "engine/worker/TerminalReuseGuard.h"
#include "support/CapturedLog.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"

namespace kovrel::test {
namespace {

using Verdict = TerminalReuseGuard::Verdict;

struct Owner : Loggable {
    const char* Name() const override { return "port"; }
};

class TerminalReuseGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        slave = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        if (slave >= 0) close(slave);
    }
    // Makes `link` anew in one step, as udev does.
    static void MakeLink(const std::string& link, const std::string& target) {
        const std::string temporary = link + ".new";
        ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
        ASSERT_EQ(std::rename(temporary.c_str(), link.c_str()), 0);
    }
    // The terminal's node changes as a new terminal's would differ.
    void AnotherTerminalTakesTheNumber() { NewNodeFor(slave); }
    static void NewNodeFor(int fd) {
        struct stat status {};
        ASSERT_EQ(fstat(fd, &status), 0);
        // Distinct times even on a clock that moves a tick at a time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(fchmod(fd, (status.st_mode & 07777) ^ 0020), 0);
    }
    // Both the judgement before an open and the one of the descriptor after it.
    void ExpectBoth(const std::string& path, Verdict verdict) {
        EXPECT_EQ(guard.Check(path.c_str()), verdict) << path;
        EXPECT_EQ(guard.Vet(path.c_str(), slave), verdict) << path;
    }

    CapturedLog log;
    PseudoTerminal terminal;
    int slave = -1;
    TempDir dir;
    const std::string link = dir / "by-id";
    const std::string inner = dir / "inner";
    Owner owner;
    TerminalReuseGuard guard{owner};
};

TEST_F(TerminalReuseGuardTest, TheSameTerminalIsOpenedAgainByEveryPath) {
    MakeLink(inner, terminal.slave_path());
    MakeLink(link, inner);
    for (const std::string& path : {terminal.slave_path(), inner, link}) {
        guard.LetGo(path.c_str(), slave);
        ExpectBoth(path, Verdict::kOpen);
    }
    guard.Starting(link.c_str());
    ExpectBoth(link, Verdict::kOpen);
    EXPECT_EQ(log.Count(kLogWarning, "Not opening"), 0u);
}

TEST_F(TerminalReuseGuardTest, AnotherTerminalNamedDirectlyIsNeverOpened) {
    guard.LetGo(terminal.slave_path().c_str(), slave);
    EXPECT_EQ(guard.AfterLoss(), Verdict::kNever);
    AnotherTerminalTakesTheNumber();
    ExpectBoth(terminal.slave_path(), Verdict::kNever);
    // Told at the loss already.
    EXPECT_EQ(log.Count(kLogWarning, "Not opening"), 0u);
}

// What may happen to a link left standing: none of it makes it anew.
struct LinkChange {
    const char* name;
    void (*change)(const std::string& link);
};

const LinkChange kUnchangedLinks[] = {
    {"Touched",
     [](const std::string& link) {
         ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
     }},
    {"GivenTheSameOwnerAgain",
     [](const std::string& link) {
         struct stat status {};
         ASSERT_EQ(lstat(link.c_str(), &status), 0);
         ASSERT_EQ(lchown(link.c_str(), status.st_uid, status.st_gid), 0);
     }},
    {"HardLinkedAndUnlinked",
     [](const std::string& link) {
         const std::string second = link + ".hard";
         ASSERT_EQ(::link(link.c_str(), second.c_str()), 0);
         ASSERT_EQ(unlink(second.c_str()), 0);
     }},
    {"RenamedAwayAndBack",
     [](const std::string& link) {
         const std::string away = link + ".away";
         ASSERT_EQ(std::rename(link.c_str(), away.c_str()), 0);
         ASSERT_EQ(std::rename(away.c_str(), link.c_str()), 0);
     }},
};

class UnchangedLink : public TerminalReuseGuardTest, public ::testing::WithParamInterface<LinkChange> {};

TEST_P(UnchangedLink, StillWaitsForTheLinkToBeMadeAnew) {
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    AnotherTerminalTakesTheNumber();
    GetParam().change(link);
    ExpectBoth(link, Verdict::kAwaitLink);
    // Made anew, with the very same name in it: followed.
    MakeLink(link, terminal.slave_path());
    ExpectBoth(link, Verdict::kOpen);
}

INSTANTIATE_TEST_SUITE_P(TerminalReuseGuard, UnchangedLink, ::testing::ValuesIn(kUnchangedLinks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TerminalReuseGuardTest, ALinkMadeBeforeTheLetGoIsNoLinkMadeAnew) {
    // Made again while the port was open, and a second one kept aside.
    MakeLink(link, terminal.slave_path());
    MakeLink(link, terminal.slave_path());
    const std::string second = dir / "second";
    ASSERT_EQ(symlink(terminal.slave_path().c_str(), second.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    guard.LetGo(link.c_str(), slave);
    AnotherTerminalTakesTheNumber();
    ExpectBoth(link, Verdict::kAwaitLink);
    ASSERT_EQ(std::rename(second.c_str(), link.c_str()), 0);
    ExpectBoth(link, Verdict::kAwaitLink);
    // Told once after the let-go, then only at debug.
    EXPECT_EQ(log.Count(kLogWarning, "its link still names a pseudo-terminal that is not the one let go"), 1u);
}

TEST_F(TerminalReuseGuardTest, ALinkRemovedAtTheLossWaitsOnlyForALinkMadeLater) {
    MakeLink(link, terminal.slave_path());
    const std::string kept = dir / "kept";
    ASSERT_EQ(symlink(terminal.slave_path().c_str(), kept.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(unlink(link.c_str()), 0);
    guard.LetGo(link.c_str(), slave);
    EXPECT_EQ(guard.AfterLoss(), Verdict::kOpen);
    AnotherTerminalTakesTheNumber();
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);  // nothing there: an open can only fail
    // A link older than the loss, put back, was not made for a new terminal.
    ASSERT_EQ(std::rename(kept.c_str(), link.c_str()), 0);
    ExpectBoth(link, Verdict::kAwaitLink);
    MakeLink(link, terminal.slave_path());
    ExpectBoth(link, Verdict::kOpen);
}

TEST_F(TerminalReuseGuardTest, ALinkMadeAnewLeadsOnlyToATerminalOlderThanItself) {
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    AnotherTerminalTakesTheNumber();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MakeLink(link, terminal.slave_path());
    ExpectBoth(link, Verdict::kOpen);
    // Its program ended before the daemon came back, and a login took the number.
    AnotherTerminalTakesTheNumber();
    ExpectBoth(link, Verdict::kAwaitLink);

    // Likewise a link that already named another terminal when this one was let go.
    PseudoTerminal other;
    const int other_slave = open(other.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other_slave, 0);
    MakeLink(link, terminal.slave_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MakeLink(link, other.slave_path());
    guard.LetGo(link.c_str(), slave);
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);
    NewNodeFor(other_slave);
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kAwaitLink);
    close(other_slave);
}

TEST_F(TerminalReuseGuardTest, AChainIsJudgedByTheLinkThatNamesTheTerminal) {
    MakeLink(inner, terminal.slave_path());
    MakeLink(link, inner);
    guard.LetGo(link.c_str(), slave);
    EXPECT_EQ(guard.AfterLoss(), Verdict::kAwaitLink);
    AnotherTerminalTakesTheNumber();
    // The outer link made anew still leads through the old inner one.
    MakeLink(link, inner);
    ExpectBoth(link, Verdict::kAwaitLink);
    // The program made its own (inner) link anew.
    MakeLink(inner, terminal.slave_path());
    ExpectBoth(link, Verdict::kOpen);
}

TEST_F(TerminalReuseGuardTest, ADescriptorIsJudgedByWhatItIsNotByWhereThePathLedBefore) {
    PseudoTerminal other;
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    AnotherTerminalTakesTheNumber();
    // The link made anew names another terminal: that one may be opened,
    // but not the one the path led to a moment ago.
    MakeLink(link, other.slave_path());
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);
    EXPECT_EQ(guard.Vet(link.c_str(), slave), Verdict::kAwaitLink);
    const int opened = open(other.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(guard.Vet(link.c_str(), opened), Verdict::kOpen);
    close(opened);
}

TEST_F(TerminalReuseGuardTest, AnOnDemandStartHoldsTheFirstPeerToTheTerminalThenThere) {
    MakeLink(link, terminal.slave_path());
    guard.Starting(link.c_str());
    AnotherTerminalTakesTheNumber();
    ExpectBoth(link, Verdict::kAwaitLink);
    guard.Starting(terminal.slave_path().c_str());
    AnotherTerminalTakesTheNumber();
    ExpectBoth(terminal.slave_path(), Verdict::kNever);
    EXPECT_EQ(log.Count(kLogWarning, "the pseudo-terminal at its path is not the one let go"), 1u);
}

TEST_F(TerminalReuseGuardTest, APathThatCannotBeFollowedIsNotOpened) {
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    const std::string loop = dir / "loop";
    MakeLink(link, loop);
    MakeLink(loop, link);
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kUnknown);
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kUnknown);
    EXPECT_EQ(log.Count(kLogWarning, "cannot tell which terminal its path leads to: Too many levels"), 1u);
    // Nothing there at all: an open can only fail, and its descriptor would be judged.
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);
}

TEST_F(TerminalReuseGuardTest, OtherDevicesComeBackAtTheirPath) {
    const int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    MakeLink(link, "/dev/null");
    for (const std::string& path : {std::string("/dev/null"), link}) {
        guard.LetGo(path.c_str(), null);
        EXPECT_EQ(guard.AfterLoss(), Verdict::kOpen);
        EXPECT_EQ(guard.Check(path.c_str()), Verdict::kOpen) << path;
        EXPECT_EQ(guard.Vet(path.c_str(), null), Verdict::kOpen) << path;
    }
    // A terminal let go whose path now leads to another kind of device.
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    EXPECT_EQ(guard.Vet(link.c_str(), null), Verdict::kOpen);
    close(null);
}

}  // namespace
}  // namespace kovrel::test
