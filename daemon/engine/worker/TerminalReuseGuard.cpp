#include "engine/worker/TerminalReuseGuard.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstring>

namespace kovrel {
namespace {

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct Node {
    bool terminal;
    dev_t file_system;
    ino_t inode;
    dev_t number;
    timespec changed;
};

// What `fd` is open on; false when that cannot be read.
bool node_of(int fd, Node& node) {
    struct statfs where {};
    struct stat status {};
    if (::fstatfs(fd, &where) != 0 || ::fstat(fd, &status) != 0) return false;
    node = {where.f_type == DEVPTS_SUPER_MAGIC && S_ISCHR(status.st_mode), status.st_dev, status.st_ino,
            status.st_rdev, status.st_ctim};
    return true;
}

}  // namespace

void TerminalReuseGuard::LetGo(const char* path, int fd) noexcept {
    terminal_.reset();
    link_.reset();
    renewed_.reset();
    told_ = 0;
    Node node{};
    if (!node_of(fd, node) || !node.terminal) return;
    terminal_ = Terminal{node.file_system, node.number, node.changed};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &let_go_);
    LinkChain chain;
    const bool walked = chain.Walk(path) == 0;
    if (walked && chain.has_link()) {
        // Its number is not free while the daemon holds it: a link that
        // leads to anything else already was made for something else, here
        // before the loss was seen (a program that started over at once).
        const LinkChain::Target& target = chain.target();
        if (chain.found() && !(target.file_system == node.file_system && target.inode == node.inode))
            renewed_ = chain.last_link();
        else
            link_ = chain.last_link();
    }
    // A path already gone (a link removed) leads wherever a link made later leads.
    named_directly_ = walked && !chain.has_link() && chain.into_devpts();
}

void TerminalReuseGuard::Starting(const char* path) noexcept {
    terminal_.reset();
    link_.reset();
    renewed_.reset();
    told_ = 0;
    LinkChain chain;
    if (chain.Walk(path) != 0 || !chain.found() || !chain.target().on_devpts) return;
    const LinkChain::Target& target = chain.target();
    terminal_ = Terminal{target.file_system, target.device, target.changed};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &let_go_);
    if (chain.has_link()) link_ = chain.last_link();
    named_directly_ = !chain.has_link();
}

TerminalReuseGuard::Verdict TerminalReuseGuard::AfterLoss() noexcept {
    // A link removed, or made anew already, waits for nothing more than a
    // device at its path.
    if (!terminal_ || (!named_directly_ && !link_)) return Verdict::kOpen;
    const Verdict verdict = named_directly_ ? Verdict::kNever : Verdict::kAwaitLink;
    told_ |= 1u << static_cast<unsigned>(verdict);
    return verdict;
}

bool TerminalReuseGuard::SameTerminal(const Terminal& other) const noexcept {
    return other.file_system == terminal_->file_system && other.number == terminal_->number &&
           same_time(other.changed, terminal_->changed);
}

bool TerminalReuseGuard::MadeAnew(const LinkChain::LinkIdentity& link) const noexcept {
    const auto same_link = [&link](const std::optional<LinkChain::LinkIdentity>& other) {
        return other && link.file_system == other->file_system && link.inode == other->inode &&
               (!link.has_birth || !other->has_birth || same_time(link.birth, other->birth));
    };
    if (same_link(renewed_)) return true;
    if (same_link(link_)) return false;
    if (!link.has_birth) return true;
    // A link born before the let-go was not made for a new terminal, whatever
    // it replaced. A file system that keeps whole seconds is compared in seconds.
    if (link.birth.tv_nsec == 0) return link.birth.tv_sec >= let_go_.tv_sec;
    return !earlier(link.birth, let_go_);
}

bool TerminalReuseGuard::OlderThan(const LinkChain::Target& target, const LinkChain::LinkIdentity& link) noexcept {
    // A program makes its terminal before the link that names it. A terminal
    // whose node is newer than the link took the number after the link was
    // made: its program ended and another terminal (a login) took it since.
    return !link.has_birth || !earlier(link.birth, target.changed);
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Judge(const char* path, const Terminal* opened,
                                                      int& error) const noexcept {
    error = 0;
    if (!terminal_) return Verdict::kOpen;
    if (opened && SameTerminal(*opened)) return Verdict::kOpen;
    LinkChain chain;
    if ((error = chain.Walk(path)) != 0) return Verdict::kUnknown;
    if (!opened) {
        // Nothing there, or no pseudo-terminal: an open fails, or its
        // descriptor is judged once it is made.
        if (!chain.found() || !chain.target().on_devpts) return Verdict::kOpen;
        const LinkChain::Target& target = chain.target();
        if (SameTerminal({target.file_system, target.device, target.changed})) return Verdict::kOpen;
    }
    if (chain.has_link() && MadeAnew(chain.last_link()) && OlderThan(chain.target(), chain.last_link())) {
        // The new link must name the very terminal that was opened.
        if (!opened) return Verdict::kOpen;
        const LinkChain::Target& target = chain.target();
        if (chain.found() && target.on_devpts && target.file_system == opened->file_system &&
            target.device == opened->number && same_time(target.changed, opened->changed))
            return Verdict::kOpen;
    }
    return chain.has_link() ? Verdict::kAwaitLink : Verdict::kNever;
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Check(const char* path) {
    int error = 0;
    const Verdict verdict = Judge(path, nullptr, error);
    return Told(verdict, error);
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Vet(const char* path, int fd) {
    if (!terminal_) return Told(Verdict::kOpen, 0);
    Node node{};
    if (!node_of(fd, node)) return Told(Verdict::kUnknown, errno);
    if (!node.terminal) return Told(Verdict::kOpen, 0);
    int error = 0;
    const Terminal opened{node.file_system, node.number, node.changed};
    const Verdict verdict = Judge(path, &opened, error);
    return Told(verdict, error);
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Told(Verdict verdict, int error) {
    last_ = verdict;
    if (verdict == Verdict::kOpen) return verdict;
    const unsigned bit = 1u << static_cast<unsigned>(verdict);
    const bool first = (told_ & bit) == 0;
    told_ |= bit;
    const int level = first ? kLogWarning : kLogDebug;
    switch (verdict) {
        case Verdict::kNever:
            owner_.Log(level,
                       "Not opening serial port: the pseudo-terminal at its path is not the one let go; it is "
                       "opened again only by a stop and start");
            break;
        case Verdict::kAwaitLink:
            owner_.Log(level,
                       "Not opening serial port: its link still names a pseudo-terminal that is not the one let "
                       "go; opening it again every second once its link is made anew");
            break;
        default:
            owner_.Log(level, "Not opening serial port: cannot tell which terminal its path leads to: %s",
                       std::strerror(error));
            break;
    }
    return verdict;
}

}  // namespace kovrel
