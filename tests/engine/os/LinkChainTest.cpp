// Every walk is checked against what the kernel itself tells of the same
// path: stat for where it leads, lstat for the link that names the file.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/os/LinkChain.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"

namespace kovrel::test {
namespace {

// A pseudo-terminal number no machine hands out.
const char kGoneTerminal[] = "/dev/pts/2147483646";

int open_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

struct WalkCase {
    const char* name;
    // Made in the test's folder, in order: name, what it names.
    std::vector<std::pair<std::string, std::string>> links;
    // A chain of this many links c1 → c2 → … → file is made as well, and walked.
    int chain;
    std::string path;       // walked
    std::string last_link;  // read by lstat; empty when no link is followed
    bool into_devpts;
};

void PrintTo(const WalkCase& walk, std::ostream* out) {
    *out << walk.name;
}

// {dir} is the test's folder, {pty} the test's pseudo-terminal.
const WalkCase kWalks[] = {
    {"DeviceNamedDirectly", {}, 0, "/dev/null", "", false},
    {"Link", {{"link", "/dev/null"}}, 0, "{dir}/link", "{dir}/link", false},
    {"ChainOfTwo", {{"a", "{dir}/b"}, {"b", "{dir}/file"}}, 0, "{dir}/a", "{dir}/b", false},
    {"ChainOfThree", {{"a", "b"}, {"b", "{dir}/c"}, {"c", "file"}}, 0, "{dir}/a", "{dir}/c", false},
    // Read from the link's own folder, not the walk's.
    {"RelativeLinkInAFolder", {{"deep/real/up", "../file"}}, 0, "{dir}/deep/real/up", "{dir}/deep/real/up",
     false},
    // ".." leaves the folder the folder link leads to, not the folder link.
    {"LinkInsideAFolderReachedThroughAFolderLink",
     {{"folder", "deep/real"}, {"deep/real/inner", "../file"}},
     0,
     "{dir}/folder/inner",
     "{dir}/folder/inner",
     false},
    {"TerminalNamedDirectly", {}, 0, "{pty}", "", true},
    {"TerminalBehindALink", {{"tty", "{pty}"}}, 0, "{dir}/tty", "{dir}/tty", true},
    {"DanglingLink", {{"gone", "{dir}/nothing"}}, 0, "{dir}/gone", "{dir}/gone", false},
    {"LinkToAGoneTerminal", {{"stale", kGoneTerminal}}, 0, "{dir}/stale", "{dir}/stale", true},
    {"MissingName", {}, 0, "{dir}/nothing", "", false},
    {"MissingNameUnderDevpts", {}, 0, kGoneTerminal, "", true},
    {"Loop", {{"a", "b"}, {"b", "{dir}/a"}}, 0, "{dir}/a", "", false},
    {"LongestChainTheKernelFollows", {}, LinkChain::kMaxLinks, "", "", false},
    {"ChainLongerThanTheKernelFollows", {}, LinkChain::kMaxLinks + 1, "", "", false},
};

class LinkChainWalk : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir / "deep").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "deep/real").c_str(), 0700), 0);
        for (const char* file : {"file", "deep/file"}) {
            const int fd = open((dir / file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    std::string Resolved(const std::string& text) const {
        return replaced(replaced(text, "{dir}", dir.path()), "{pty}", terminal.slave_path());
    }

    TempDir dir;
    PseudoTerminal terminal;
};

TEST_P(LinkChainWalk, TellsWhatTheKernelFollows) {
    const WalkCase& walk = GetParam();
    for (const auto& [name, target] : walk.links)
        ASSERT_EQ(symlink(Resolved(target).c_str(), (dir / name).c_str()), 0) << name;
    std::string path = Resolved(walk.path);
    std::string last_link = Resolved(walk.last_link);
    for (int n = 1; n <= walk.chain; ++n) {
        const std::string next = n == walk.chain ? "file" : "c" + std::to_string(n + 1);
        ASSERT_EQ(symlink((dir / next).c_str(), (dir / ("c" + std::to_string(n))).c_str()), 0);
        path = dir / "c1";
        last_link = dir / ("c" + std::to_string(n));
    }

    LinkChain chain;
    const int descriptors = open_descriptors();
    const int error = chain.Walk(path.c_str());
    EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor left open";

    struct stat followed {};
    const int followed_error = stat(path.c_str(), &followed) == 0 ? 0 : errno;
    if (followed_error != 0 && followed_error != ENOENT) {
        EXPECT_EQ(error, followed_error) << strerror(error);
        return;
    }
    ASSERT_EQ(error, 0) << strerror(error);
    EXPECT_EQ(chain.found(), followed_error == 0);
    EXPECT_EQ(chain.into_devpts(), walk.into_devpts);
    if (chain.found()) {
        const LinkChain::Target& target = chain.target();
        EXPECT_EQ(target.file_system, followed.st_dev);
        EXPECT_EQ(target.inode, followed.st_ino);
        EXPECT_EQ(target.device, followed.st_rdev);
        EXPECT_EQ(target.changed.tv_sec, followed.st_ctim.tv_sec);
        EXPECT_EQ(target.changed.tv_nsec, followed.st_ctim.tv_nsec);
        EXPECT_EQ(target.on_devpts, walk.into_devpts);
    }

    ASSERT_EQ(chain.has_link(), !last_link.empty());
    if (last_link.empty()) return;
    struct statx link {};
    ASSERT_EQ(statx(AT_FDCWD, last_link.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &link), 0);
    const LinkChain::LinkIdentity& identity = chain.last_link();
    EXPECT_EQ(identity.file_system, makedev(link.stx_dev_major, link.stx_dev_minor));
    EXPECT_EQ(identity.inode, link.stx_ino);
    ASSERT_EQ(identity.has_birth, (link.stx_mask & STATX_BTIME) != 0);
    if (identity.has_birth) {
        EXPECT_EQ(identity.birth.tv_sec, link.stx_btime.tv_sec);
        EXPECT_EQ(identity.birth.tv_nsec, static_cast<long>(link.stx_btime.tv_nsec));
    }
}

INSTANTIATE_TEST_SUITE_P(LinkChain, LinkChainWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Changes the link at `at` once, as the walk has read its identity and not
// yet its target.
class ChangedBetweenReads : public LinkChain {
public:
    std::string at;
    std::function<void()> change;

protected:
    void BetweenReads(const char* link) noexcept override {
        if (change && at == link) std::exchange(change, nullptr)();
    }
};

struct LinkSwap {
    const char* name;
    // Puts `fresh` where `old` was.
    void (*apply)(const std::string& old, const std::string& fresh);
};

void PrintTo(const LinkSwap& swap, std::ostream* out) {
    *out << swap.name;
}

const LinkSwap kSwaps[] = {
    {"ExchangedWithANewLink",
     [](const std::string& old, const std::string& fresh) {
         ASSERT_EQ(renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE), 0)
             << strerror(errno);
     }},
    {"ANewLinkRenamedOverIt",
     [](const std::string& old, const std::string& fresh) {
         ASSERT_EQ(rename(fresh.c_str(), old.c_str()), 0) << strerror(errno);
     }},
};

class LinkSwappedAsItIsRead : public ::testing::TestWithParam<LinkSwap> {};

// An old link and a new one swapped without pause: the walk must not tell
// the new link's identity (followed, as made anew) with the old one's target.
TEST_P(LinkSwappedAsItIsRead, TheLinkToldIsTheOneWhoseTargetIsTold) {
    TempDir dir;
    const std::string old_file = dir / "old-file", new_file = dir / "new-file";
    for (const std::string& file : {old_file, new_file}) {
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const std::string entry = dir / "entry", last = dir / "last", fresh = dir / "fresh";
    ASSERT_EQ(symlink(old_file.c_str(), last.c_str()), 0);
    ASSERT_EQ(symlink(new_file.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(symlink(last.c_str(), entry.c_str()), 0);
    struct stat old_link {}, new_link {}, old_target {}, new_target {};
    ASSERT_EQ(lstat(last.c_str(), &old_link), 0);
    ASSERT_EQ(lstat(fresh.c_str(), &new_link), 0);
    ASSERT_EQ(stat(old_file.c_str(), &old_target), 0);
    ASSERT_EQ(stat(new_file.c_str(), &new_target), 0);

    ChangedBetweenReads chain;
    chain.at = last;
    chain.change = [&] { GetParam().apply(last, fresh); };
    ASSERT_EQ(chain.Walk(entry.c_str()), 0);
    ASSERT_FALSE(chain.change) << "the walk never read " << last;

    ASSERT_TRUE(chain.found());
    ASSERT_TRUE(chain.has_link());
    const ino_t told = chain.last_link().inode;
    ASSERT_TRUE(told == old_link.st_ino || told == new_link.st_ino);
    const struct stat& named = told == old_link.st_ino ? old_target : new_target;
    EXPECT_EQ(chain.target().inode, named.st_ino)
        << "the " << (told == old_link.st_ino ? "old" : "new") << " link told with the other one's target";
    EXPECT_EQ(chain.target().file_system, named.st_dev);
}

INSTANTIATE_TEST_SUITE_P(LinkChain, LinkSwappedAsItIsRead, ::testing::ValuesIn(kSwaps),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kovrel::test
