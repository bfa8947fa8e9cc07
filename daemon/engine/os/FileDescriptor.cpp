/*
 * Implements the owning descriptor: a move hands the number over through release, which leaves -1
 * behind, so only the new owner closes it. Close, which the destructor also runs, does nothing on
 * -1. The I/O wrappers retry on EINTR and report errno as a return value rather than throwing.
 */
#include "engine/os/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kovrel {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // On a self-move, Close would shut the descriptor and release would then hand back -1, losing
    // it; the check keeps it open.
    if (this != &other) {
        Close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    Close();
}

FileDescriptor FileDescriptor::Open(const char* path, int flags, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

int FileDescriptor::Close() noexcept {
    if (fd_ < 0) return 0;
    // fd_ is cleared before close runs, so a later Close or the destructor never closes a number
    // that may have been reused since.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

ssize_t FileDescriptor::Read(void* buffer, std::size_t size) noexcept {
    ssize_t n;
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int FileDescriptor::WriteAll(const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd_, bytes + done, size - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write only advances done; if 10 of 100 bytes are written, the next call sends
        // the remaining 90.
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

int FileDescriptor::Sync() noexcept {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace kovrel
