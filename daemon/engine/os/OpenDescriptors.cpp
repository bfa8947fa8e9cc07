/*
 * Counts the process's open descriptors from /proc/self/fd. It first takes the folder's reported
 * size, and when stat fails or reports zero it reads the entries raw. The free count is the soft
 * RLIMIT_NOFILE minus that number.
 */
#include "engine/os/OpenDescriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

constexpr const char* kDescriptorFolder = "/proc/self/fd";

// The layout getdents64 fills; the C library does not declare it.
struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

std::optional<std::size_t> count_folder_entries() {
    const FileDescriptor folder(::open(kDescriptorFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    // Entries are read in batches of 32 KiB; the alignment lets each record be read in place
    // through LinuxDirent64.
    alignas(LinuxDirent64) char entries[32 * 1024];
    std::size_t count = 0;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder.get(), entries, sizeof entries);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
            // Skips . and .., the only dot names in this folder, whose other entries are
            // descriptor numbers.
            if (entry->name[0] != '.') ++count;
            at += entry->length;
        }
    }
    return count - 1;  // the folder's own descriptor
}

}  // namespace

std::optional<std::size_t> open_descriptor_count() {
    struct stat folder {};
    if (::stat(kDescriptorFolder, &folder) == 0 && folder.st_size > 0)
        return static_cast<std::size_t>(folder.st_size);
    return count_folder_entries();
}

std::optional<std::size_t> free_descriptor_count() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) {
        errno = 0;
        return std::nullopt;
    }
    const std::optional<std::size_t> open = open_descriptor_count();
    if (!open) return std::nullopt;
    const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
    // Clamped at zero: with a limit of 1024 and 1030 open, for example after the limit was
    // lowered, the result is 0 rather than a wrapped huge number.
    return allowed > *open ? allowed - *open : 0;
}

}  // namespace kovrel
