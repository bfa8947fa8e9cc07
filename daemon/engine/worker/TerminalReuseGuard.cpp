#include "engine/worker/TerminalReuseGuard.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace kovrel {
namespace {

constexpr long kNanosecond = 1000000000L;
// Ticks a live let-go or a start waits, at most, for a node changed within the current one.
constexpr int kTicksWaited = 3;

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// How far apart two readings of the clocks may be and still count as one moment.
constexpr timespec kReadingError{0, 1000000};

timespec plus(const timespec& a, const timespec& b) {
    timespec result{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    if (result.tv_nsec >= kNanosecond) {
        result.tv_nsec -= kNanosecond;
        ++result.tv_sec;
    }
    return result;
}

timespec minus(const timespec& a, const timespec& b) {
    timespec result{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (result.tv_nsec < 0) {
        result.tv_nsec += kNanosecond;
        --result.tv_sec;
    }
    return result;
}

// The step of the coarse clock that stamps file times.
timespec tick() {
    static const timespec resolution = [] {
        timespec value{0, 4000000};
        ::clock_getres(CLOCK_REALTIME_COARSE, &value);
        return value;
    }();
    return resolution;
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

timespec TerminalReuseGuard::SystemClock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return now;
}

void TerminalReuseGuard::Forget() noexcept {
    noted_ = false;
    same_.reset();
    had_terminal_ = false;
    link_.reset();
    renewed_.reset();
    named_directly_ = false;
    told_ = 0;
}

void TerminalReuseGuard::WaitATick() const noexcept {
    const timespec step = tick();
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
}

void TerminalReuseGuard::TimeTheLetGo() noexcept {
    let_go_offset_ = WallOffset();
    let_go_tick_ = clock_(CLOCK_REALTIME_COARSE);
}

void TerminalReuseGuard::Lost(const char* path, int fd) noexcept {
    Note(path, fd, false);
}

void TerminalReuseGuard::LetGo(const char* path, int fd) noexcept {
    Note(path, fd, true);
}

void TerminalReuseGuard::Note(const char* path, int fd, bool alive) noexcept {
    Forget();
    Node node{};
    if (!node_of(fd, node) || !node.terminal) return;
    noted_ = true;
    had_terminal_ = true;
    TimeTheLetGo();
    // A terminal that hung up is gone: a node just like it, made in the same
    // tick, is another terminal. A live one is itself only if its node is
    // older than the tick of the let-go, so that no terminal made after it
    // looks alike; while the daemon holds it, its number is not given away.
    for (int waited = 0; alive && !earlier(node.changed, let_go_tick_) && waited < kTicksWaited; ++waited) {
        WaitATick();
        if (!node_of(fd, node)) break;
        TimeTheLetGo();
    }
    if (alive && earlier(node.changed, let_go_tick_))
        same_ = Terminal{node.file_system, node.number, node.changed};
    LinkChain chain;
    const bool walked = chain.Walk(path) == 0;
    if (!walked) return;
    const LinkChain::Target held{node.file_system, node.inode, node.number, node.changed, true};
    NoteLink(chain, &held);
}

void TerminalReuseGuard::NoteLink(const LinkChain& chain, const LinkChain::Target* held) noexcept {
    if (chain.has_link()) {
        // The held terminal's number is not free: a link that leads to
        // anything else already was made for something else, here before the
        // loss was seen (a program that started over at once).
        const LinkChain::Target& target = chain.target();
        if (held && chain.found() &&
            !(target.file_system == held->file_system && target.inode == held->inode))
            renewed_ = chain.last_link();
        else
            link_ = chain.last_link();
    }
    // A path already gone (a link removed) leads wherever a link made later leads.
    named_directly_ = !chain.has_link() && chain.into_devpts();
}

void TerminalReuseGuard::Starting(const char* path) noexcept {
    Forget();
    noted_ = true;
    LinkChain chain;
    // The moment is read before the walk: a terminal made after the walk has
    // a node no older than it, so one older than its tick is the one seen.
    int error = 0;
    for (int waited = 0;; ++waited) {
        TimeTheLetGo();
        error = chain.Walk(path);
        const bool changed_now = error == 0 && chain.found() && chain.target().on_devpts &&
                                 !earlier(chain.target().changed, let_go_tick_);
        if (!changed_now || waited == kTicksWaited) break;
        WaitATick();
    }
    // A path that cannot be followed now is judged at every open.
    if (error != 0) return;
    const LinkChain::Target& target = chain.target();
    if (chain.found() && target.on_devpts) {
        had_terminal_ = true;
        if (earlier(target.changed, let_go_tick_))
            same_ = Terminal{target.file_system, target.device, target.changed};
    }
    NoteLink(chain, nullptr);
}

TerminalReuseGuard::Loss TerminalReuseGuard::AfterLoss() noexcept {
    const auto no_birth = [](const std::optional<LinkChain::LinkIdentity>& link) {
        return link && !link->has_birth;
    };
    Loss loss{Verdict::kOpen, nullptr};
    Reason reason = Reason::kNone;
    if (!noted_) return loss;
    if (no_birth(link_) || no_birth(renewed_)) {
        reason = Reason::kNoBirth;
        loss = {Verdict::kNever,
                "a pseudo-terminal that hung up never comes back, and its link's file system keeps no "
                "birth time, so a link made anew cannot be told from the old one; it is opened again only "
                "by a stop and start"};
    } else if (named_directly_) {
        reason = Reason::kNotTheOne;
        loss = {Verdict::kNever,
                "a pseudo-terminal that hung up never comes back, so it is not opened again"};
    } else if (link_) {
        reason = Reason::kLinkNotTheOne;
        loss = {Verdict::kAwaitLink, "opening it again every second once its link is made anew"};
    }
    // A link removed, or made anew already, waits for nothing more than a
    // device at its path.
    told_ |= 1u << static_cast<unsigned>(reason);
    return loss;
}

bool TerminalReuseGuard::SameTerminal(const Terminal& other) const noexcept {
    return same_ && other.file_system == same_->file_system && other.number == same_->number &&
           same_time(other.changed, same_->changed);
}

bool TerminalReuseGuard::MadeAnew(const LinkChain::LinkIdentity& link) const noexcept {
    const auto same_link = [&link](const std::optional<LinkChain::LinkIdentity>& other) {
        return other && link.file_system == other->file_system && link.inode == other->inode &&
               other->has_birth && same_time(link.birth, other->birth);
    };
    if (same_link(renewed_)) return true;
    if (same_link(link_)) return false;
    return BornSinceLetGo(link.birth);
}

timespec TerminalReuseGuard::WallOffset() const noexcept {
    // The two clocks are read close together: a pause between the readings
    // would pass for a step. The closest of a few readings is kept.
    timespec offset{};
    timespec closest{};
    for (int tries = 0; tries < 3; ++tries) {
        const timespec before = clock_(CLOCK_BOOTTIME);
        const timespec wall = clock_(CLOCK_REALTIME);
        const timespec gap = minus(clock_(CLOCK_BOOTTIME), before);
        if (tries > 0 && !earlier(gap, closest)) continue;
        offset = minus(wall, before);
        closest = gap;
        if (earlier(gap, kReadingError)) break;
    }
    return offset;
}

bool TerminalReuseGuard::BornSinceLetGo(const timespec& birth) const noexcept {
    // The wall clock may have been stepped since the let-go (time is synced
    // at boot): the let-go is moved by the step, which is how far the wall
    // clock moved against a clock that is never stepped. The coarse reading
    // of the let-go stays the reference, since file times are stamped by
    // that clock and no later; the reading error counts for the link.
    const timespec step = minus(WallOffset(), let_go_offset_);
    const timespec since = minus(plus(let_go_tick_, step), plus(kReadingError, kReadingError));
    // A file system that keeps whole seconds is compared in seconds.
    if (birth.tv_nsec == 0) return birth.tv_sec >= since.tv_sec;
    return !earlier(birth, since);
}

bool TerminalReuseGuard::OlderThan(const LinkChain::Target& target,
                                   const LinkChain::LinkIdentity& link) noexcept {
    // A program makes its terminal before the link that names it. A terminal
    // whose node is newer than the link took the number after the link was
    // made: its program ended and another terminal (a login) took it since.
    return !earlier(link.birth, target.changed);
}

TerminalReuseGuard::Judgement TerminalReuseGuard::Judge(const char* path,
                                                        const Terminal* opened) const noexcept {
    constexpr Judgement kOpen{Verdict::kOpen, Reason::kNone, 0};
    if (!noted_) return kOpen;
    if (opened && SameTerminal(*opened)) return kOpen;
    LinkChain chain;
    if (const int error = chain.Walk(path); error != 0)
        return {Verdict::kUnknown, Reason::kCannotTell, error};
    const LinkChain::Target& target = chain.target();
    const bool terminal_there = chain.found() && target.on_devpts;
    if (!opened) {
        if (terminal_there && SameTerminal({target.file_system, target.device, target.changed})) return kOpen;
        // Nothing there, or no pseudo-terminal: an open fails, or its
        // descriptor is judged once it is made. A name in a devpts folder
        // only ever leads to another terminal.
        if (!terminal_there && !named_directly_) return kOpen;
    }
    if (!chain.has_link())
        return {Verdict::kNever, had_terminal_ ? Reason::kNotTheOne : Reason::kNothingAtStart, 0};
    const LinkChain::LinkIdentity& link = chain.last_link();
    // Whether such a link was made anew cannot be told: only the very same terminal is opened.
    if (!link.has_birth) return {Verdict::kNever, Reason::kNoBirth, 0};
    if (MadeAnew(link) && OlderThan(target, link)) {
        // The new link must name the very terminal that was opened.
        if (!opened) return kOpen;
        if (terminal_there && target.file_system == opened->file_system && target.device == opened->number &&
            same_time(target.changed, opened->changed))
            return kOpen;
    }
    return {Verdict::kAwaitLink, Reason::kLinkNotTheOne, 0};
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Check(const char* path) {
    return Told(Judge(path, nullptr));
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Vet(const char* path, int fd) {
    constexpr Judgement kOpen{Verdict::kOpen, Reason::kNone, 0};
    if (!noted_) return Told(kOpen);
    Node node{};
    if (!node_of(fd, node)) return Told({Verdict::kUnknown, Reason::kCannotTell, errno});
    if (!node.terminal) return Told(kOpen);
    const Terminal opened{node.file_system, node.number, node.changed};
    return Told(Judge(path, &opened));
}

TerminalReuseGuard::Verdict TerminalReuseGuard::Told(const Judgement& judgement) {
    last_ = judgement.verdict;
    if (judgement.verdict == Verdict::kOpen) return last_;
    const unsigned bit = 1u << static_cast<unsigned>(judgement.reason);
    const bool first = (told_ & bit) == 0;
    told_ |= bit;
    const int level = first ? kLogWarning : kLogDebug;
    switch (judgement.reason) {
        case Reason::kNotTheOne:
            owner_.Log(
                level,
                "Not opening serial port: the pseudo-terminal at its path is not the one let go; it is "
                "opened again only by a stop and start");
            break;
        case Reason::kNothingAtStart:
            owner_.Log(
                level,
                "Not opening serial port: no pseudo-terminal was at its path when it started, so any there "
                "later is another's; it is opened again only by a stop and start");
            break;
        case Reason::kNoBirth:
            owner_.Log(
                level,
                "Not opening serial port: its link's file system keeps no birth time, so whether the link "
                "was made anew cannot be told; it is opened again only by a stop and start");
            break;
        case Reason::kLinkNotTheOne:
            owner_.Log(
                level,
                "Not opening serial port: its link still names a pseudo-terminal that is not the one let "
                "go; opening it again every second once its link is made anew");
            break;
        default:
            owner_.Log(level, "Not opening serial port: cannot tell which terminal its path leads to: %s",
                       std::strerror(judgement.error));
            break;
    }
    return last_;
}

}  // namespace kovrel
