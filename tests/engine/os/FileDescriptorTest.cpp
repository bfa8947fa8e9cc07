#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, OneOwnerClosesExactlyOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    const int raw = fds[0];
    {
        FileDescriptor first(raw);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    // Assigning over an owner closes what it held; release gives up ownership.
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor held(fds[0]);
    held = FileDescriptor(fds[1]);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(held.release(), fds[1]);
    EXPECT_FALSE(held);
    EXPECT_TRUE(is_open(fds[1]));
    ::close(fds[1]);
}

TEST(FileDescriptor, OpenAddsCloseOnExecAndReportsFailureThroughErrno) {
    FileDescriptor file = FileDescriptor::Open("/dev/null", O_RDONLY);
    ASSERT_TRUE(file);
    EXPECT_TRUE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_FALSE(file);

    errno = 0;
    EXPECT_FALSE(FileDescriptor::Open("/nonexistent/kovrel", O_RDONLY));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kovrel
