#include "engine/worker/TerminalReuseGuard.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace kovrel {

std::optional<TerminalReuseGuard::LinkStamp> TerminalReuseGuard::StampOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
    return LinkStamp{status.st_dev, status.st_ino, status.st_ctim};
}

void TerminalReuseGuard::Opened(const std::string& path, int fd) {
    // Every pseudo-terminal slave lives on a devpts file system, whatever
    // path or instance it was opened through.
    struct statfs where {};
    pseudo_terminal_ = ::fstatfs(fd, &where) == 0 && where.f_type == DEVPTS_SUPER_MAGIC;
    hung_up_ = false;
    // Stamped after the open: a link replaced in between is refused once
    // more rather than followed to a terminal it may not have named.
    link_ = StampOf(path);
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Check(const std::string& path) const {
    if (!hung_up_) return Verdict::kOpen;
    if (!link_) return Verdict::kNever;
    const std::optional<LinkStamp> now = StampOf(path);
    // Gone or no link any more: what is there now (or its absence) was put there since.
    if (!now) return Verdict::kOpen;
    const bool same = now->device == link_->device && now->inode == link_->inode &&
                      now->changed.tv_sec == link_->changed.tv_sec &&
                      now->changed.tv_nsec == link_->changed.tv_nsec;
    return same ? Verdict::kAwaitLink : Verdict::kOpen;
}

}  // namespace kovrel
