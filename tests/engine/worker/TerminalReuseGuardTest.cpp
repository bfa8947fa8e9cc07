// The guard judges a terminal by what it is, never by the name a path holds:
// every case reaches the test's own pseudo-terminal by more than one path.
// A new terminal that took a lost one's number is played by a change of the
// slave's mode, which gives its node a new change time as a new node has.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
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
    guard.Lost(terminal.slave_path().c_str(), slave);
    EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kNever);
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

void PrintTo(const LinkChange& change, std::ostream* out) {
    *out << change.name;
}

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
    EXPECT_EQ(log.Count(kLogWarning, "its link still names a pseudo-terminal that is not the one let go"),
              1u);
}

TEST_F(TerminalReuseGuardTest, ALinkRemovedAtTheLossWaitsOnlyForALinkMadeLater) {
    MakeLink(link, terminal.slave_path());
    const std::string kept = dir / "kept";
    ASSERT_EQ(symlink(terminal.slave_path().c_str(), kept.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(unlink(link.c_str()), 0);
    guard.Lost(link.c_str(), slave);
    EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kOpen);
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
    guard.Lost(link.c_str(), slave);
    EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kAwaitLink);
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
        guard.Lost(path.c_str(), null);
        EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kOpen);
        EXPECT_EQ(guard.Check(path.c_str()), Verdict::kOpen) << path;
        EXPECT_EQ(guard.Vet(path.c_str(), null), Verdict::kOpen) << path;
    }
    // A terminal let go whose path now leads to another kind of device.
    MakeLink(link, terminal.slave_path());
    guard.LetGo(link.c_str(), slave);
    EXPECT_EQ(guard.Vet(link.c_str(), null), Verdict::kOpen);
    close(null);
}

// Nothing is "the same terminal" as one that hung up: a new terminal made in
// the same clock tick has the same number and change time.
TEST_F(TerminalReuseGuardTest, ATerminalThatHungUpIsNeverTheSameAsAnything) {
    MakeLink(link, terminal.slave_path());
    guard.Lost(link.c_str(), slave);
    EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kAwaitLink);
    ExpectBoth(link, Verdict::kAwaitLink);
    guard.Lost(terminal.slave_path().c_str(), slave);
    EXPECT_EQ(guard.AfterLoss().verdict, Verdict::kNever);
    ExpectBoth(terminal.slave_path(), Verdict::kNever);
}

// A clock that stands still at `frozen_at`, to play a let-go in the very tick
// the terminal's node changed.
timespec frozen_at{};
timespec FrozenClock(clockid_t clock) {
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) return frozen_at;
    return TerminalReuseGuard::SystemClock(clock);
}

TEST_F(TerminalReuseGuardTest, ALiveTerminalIsItselfOnlyIfItsNodeChangedBeforeTheTickOfTheLetGo) {
    // Its mode changed just now (as a login service does when it releases a
    // terminal): the guard waits out the tick while it holds the terminal.
    MakeLink(link, terminal.slave_path());
    NewNodeFor(slave);
    guard.LetGo(terminal.slave_path().c_str(), slave);
    ExpectBoth(terminal.slave_path(), Verdict::kOpen);
    NewNodeFor(slave);
    guard.Starting(link.c_str());
    ExpectBoth(link, Verdict::kOpen);

    // A tick that never ends: the node's change time proves nothing.
    struct stat status {};
    ASSERT_EQ(fstat(slave, &status), 0);
    frozen_at = status.st_ctim;
    TerminalReuseGuard frozen{owner, FrozenClock};
    frozen.LetGo(terminal.slave_path().c_str(), slave);
    EXPECT_EQ(frozen.Check(terminal.slave_path().c_str()), Verdict::kNever);
    EXPECT_EQ(frozen.Vet(terminal.slave_path().c_str(), slave), Verdict::kNever);
    frozen.Starting(link.c_str());
    EXPECT_EQ(frozen.Check(link.c_str()), Verdict::kAwaitLink);
    EXPECT_EQ(frozen.Vet(link.c_str(), slave), Verdict::kAwaitLink);
}

// A link in /proc/self/fd names the terminal's path, and like a link on
// ramfs or an ext4 with small inodes it has no birth time.
TEST_F(TerminalReuseGuardTest, ALinkWithoutBirthTimeLeadsOnlyToTheSameTerminal) {
    const std::string no_birth = "/proc/self/fd/" + std::to_string(slave);
    guard.LetGo(no_birth.c_str(), slave);
    ExpectBoth(no_birth, Verdict::kOpen);
    AnotherTerminalTakesTheNumber();
    ExpectBoth(no_birth, Verdict::kNever);
    EXPECT_EQ(log.Count(kLogWarning,
                        "its link's file system keeps no birth time, so whether the link was made "
                        "anew cannot be told; it is opened again only by a stop and start"),
              1u);

    guard.Lost(no_birth.c_str(), slave);
    const TerminalReuseGuard::Loss loss = guard.AfterLoss();
    EXPECT_EQ(loss.verdict, Verdict::kNever);
    EXPECT_NE(std::string(loss.then).find("its link's file system keeps no birth time"), std::string::npos);
    ExpectBoth(no_birth, Verdict::kNever);
    // Told at the loss already.
    EXPECT_EQ(log.Count(kLogWarning, "keeps no birth time"), 1u);
}

TEST_F(TerminalReuseGuardTest, AnOnDemandStartNotesAPathThatLeadsToNothing) {
    // A name in a devpts folder with no terminal behind it: any that comes is another's.
    const std::string unused = "/dev/pts/2147483646";
    guard.Starting(unused.c_str());
    EXPECT_EQ(guard.Check(unused.c_str()), Verdict::kNever);
    EXPECT_EQ(guard.Check(unused.c_str()), Verdict::kNever);
    EXPECT_EQ(log.Count(kLogWarning, "no pseudo-terminal was at its path when it started"), 1u);

    // A link left standing whose target is gone: the link is the one noted.
    MakeLink(link, dir / "gone");
    guard.Starting(link.c_str());
    MakeLink(dir / "gone", terminal.slave_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);  // the inner link was made after the start
    // Nothing at the path at the start, then a link made before it is put there: no link made anew.
    const std::string kept = dir / "kept";
    ASSERT_EQ(symlink(terminal.slave_path().c_str(), kept.c_str()), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    guard.Starting(link.c_str());
    ASSERT_EQ(rename(kept.c_str(), link.c_str()), 0);
    ExpectBoth(link, Verdict::kAwaitLink);

    // Nothing at all: the program's link, made later, is followed.
    ASSERT_EQ(unlink(link.c_str()), 0);
    guard.Starting(link.c_str());
    EXPECT_EQ(guard.Check(link.c_str()), Verdict::kOpen);
    MakeLink(link, terminal.slave_path());
    ExpectBoth(link, Verdict::kOpen);
}

// The wall clock is stepped back between the let-go and the judgement, as at
// boot when time is synced: the let-go is placed where the clock puts it now.
timespec wall_ahead{};
timespec ClockAhead(clockid_t clock) {
    timespec now = TerminalReuseGuard::SystemClock(clock);
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) now.tv_sec += wall_ahead.tv_sec;
    return now;
}

TEST_F(TerminalReuseGuardTest, AStepOfTheWallClockDoesNotHoldALinkMadeAnewBack) {
    MakeLink(link, terminal.slave_path());
    const std::string older = dir / "older";
    ASSERT_EQ(symlink(terminal.slave_path().c_str(), older.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wall_ahead.tv_sec = 3 * 3600;
    TerminalReuseGuard stepped{owner, ClockAhead};
    stepped.Lost(link.c_str(), slave);
    wall_ahead.tv_sec = 0;
    AnotherTerminalTakesTheNumber();
    // A link older than the let-go is still no link made anew.
    ASSERT_EQ(std::rename(older.c_str(), link.c_str()), 0);
    EXPECT_EQ(stepped.Check(link.c_str()), Verdict::kAwaitLink);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MakeLink(link, terminal.slave_path());
    EXPECT_EQ(stepped.Check(link.c_str()), Verdict::kOpen);
    EXPECT_EQ(stepped.Vet(link.c_str(), slave), Verdict::kOpen);
}

}  // namespace
}  // namespace kovrel::test
