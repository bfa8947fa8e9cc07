#pragma once
// Owns one file descriptor: move-only, closed by the destructor, which never
// throws. Reads, writes and syncs retry on EINTR; close does not, since the
// descriptor is gone whatever close reports.

#include <sys/types.h>

#include <cstddef>

namespace kovrel {

class FileDescriptor final {
public:
    FileDescriptor() noexcept = default;
    // Takes `fd` over; a negative value owns nothing.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    // open(2) with O_CLOEXEC added, retried on EINTR; owns nothing on failure (errno tells why).
    static FileDescriptor Open(const char* path, int flags, mode_t mode = 0) noexcept;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up to a new owner.
    int release() noexcept;

    // Closes now, so that a late write error that close reports is seen: 0 or errno.
    int Close() noexcept;

    // One read: the byte count, or -1 with errno set.
    ssize_t Read(void* buffer, std::size_t size) noexcept;
    // Writes all of `data`: 0, or the errno of the write that failed.
    int WriteAll(const void* data, std::size_t size) noexcept;
    // fsync: 0 or errno.
    int Sync() noexcept;

private:
    int fd_ = -1;
};

}  // namespace kovrel
