#include "engine/os/LinkChain.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

timespec time_of(const statx_timestamp& stamp) {
    return {static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)};
}

}  // namespace

int LinkChain::Walk(const char* path) noexcept {
    found_ = false;
    has_link_ = false;
    into_devpts_ = false;
    char current[PATH_MAX];
    char target[PATH_MAX];
    const size_t length = std::strlen(path);
    if (length == 0) return ENOENT;
    if (length >= sizeof current) return ENAMETOOLONG;
    std::memcpy(current, path, length + 1);
    for (int links = 0; links <= kMaxLinks; ++links) {
        // The name is looked up once; its identity, file system and target
        // are then read from the inode it named, whatever the name holds by then.
        const FileDescriptor node = FileDescriptor::Open(current, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (!node) {
            // Nothing there now: whatever comes there later is judged when it
            // is opened. A name in a devpts folder is a terminal that is gone.
            if (errno != ENOENT) return errno;
            char* slash = std::strrchr(current, '/');
            if (slash == current) ++slash;
            if (slash) *slash = '\0';
            struct statfs where {};
            into_devpts_ = ::statfs(slash ? current : ".", &where) == 0 && where.f_type == DEVPTS_SUPER_MAGIC;
            return 0;
        }
        struct statx status {};
        const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_BTIME;
        if (::statx(node.get(), "", AT_EMPTY_PATH, wanted, &status) != 0) return errno;
        if (!S_ISLNK(status.stx_mode)) {
            struct statfs where {};
            if (::fstatfs(node.get(), &where) != 0) return errno;
            target_ = {makedev(status.stx_dev_major, status.stx_dev_minor),
                       static_cast<ino_t>(status.stx_ino),
                       makedev(status.stx_rdev_major, status.stx_rdev_minor),
                       time_of(status.stx_ctime),
                       where.f_type == DEVPTS_SUPER_MAGIC};
            found_ = true;
            into_devpts_ = target_.on_devpts;
            return 0;
        }
        has_link_ = true;
        const bool has_birth = (status.stx_mask & STATX_BTIME) != 0;
        last_link_ = {makedev(status.stx_dev_major, status.stx_dev_minor), static_cast<ino_t>(status.stx_ino),
                      has_birth, has_birth ? time_of(status.stx_btime) : timespec{}};
        BetweenReads(current);
        const ssize_t size = ::readlinkat(node.get(), "", target, sizeof target);
        if (size < 0) return errno;
        if (static_cast<size_t>(size) >= sizeof target) return ENAMETOOLONG;
        target[size] = '\0';
        if (target[0] == '/') {
            std::memcpy(current, target, static_cast<size_t>(size) + 1);
            continue;
        }
        // A relative target is read from the link's own folder.
        char* slash = std::strrchr(current, '/');
        const size_t folder = slash ? static_cast<size_t>(slash - current) + 1 : 0;
        if (folder + static_cast<size_t>(size) >= sizeof current) return ENAMETOOLONG;
        std::memcpy(current + folder, target, static_cast<size_t>(size) + 1);
    }
    return ELOOP;
}

}  // namespace kovrel
