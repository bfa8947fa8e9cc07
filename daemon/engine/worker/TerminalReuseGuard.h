#pragma once
// Keeps a connection from opening somebody else's terminal. A pseudo-terminal
// whose program ended never comes back: its number goes to the next terminal
// opened on the machine (the next login, say), so a path that named it may
// now lead there. When the daemon lets a pseudo-terminal go (it went away, or
// an on-demand port's last peer left) or an on-demand connection starts, it
// notes the terminal itself (its number and the change time of its node), the
// link that named it and the moment. Later it opens that path only when it
// leads to the very same terminal, or when the link that names the terminal
// was made anew since: a new link (its inode and birth time), not one whose
// times moved, since touching, owner changes and renames move those. Devices
// that are not pseudo-terminals come back at their path.
//
// The evidence is thin in three places, and there it refuses: a terminal's
// change time is stamped by the coarse clock, so two terminals made in one
// tick may look alike (a hung-up terminal is never the same as anything, and
// a live one only if its node changed before the tick of the let-go); a link
// whose file system keeps no birth time cannot be told from one made anew
// (only the very same terminal is opened then); and an on-demand start notes
// whatever its path leads to, nothing included.
//
// Used on its worker's loop only (or before the loop's thread exists).

#include <sys/types.h>

#include <ctime>
#include <optional>

#include "engine/log/Loggable.h"
#include "engine/os/LinkChain.h"

namespace kovrel {

class TerminalReuseGuard {
public:
    enum class Verdict {
        kOpen,       // the path may be opened
        kNever,      // not until the connection restarts
        kAwaitLink,  // another terminal, behind a link that was not made anew
        kUnknown,    // where the path leads cannot be told
    };

    // Reads a clock; a seam, so that tests may step the wall clock.
    using ClockRead = timespec (*)(clockid_t clock);
    static timespec SystemClock(clockid_t clock);

    // `owner` tells the refusals.
    explicit TerminalReuseGuard(const Loggable& owner, ClockRead clock = SystemClock)
        : owner_(owner), clock_(clock) {}

    // The port at `path`, open as `fd`, went away now (it hung up): notes the
    // terminal's link, if it is one. Allocates nothing.
    void Lost(const char* path, int fd) noexcept;
    // The port at `path`, open as `fd` and alive, is closed now: notes the
    // terminal and its link. May wait a clock tick or two while it holds the
    // terminal, so that its node is older than the let-go.
    void LetGo(const char* path, int fd) noexcept;
    // An on-demand connection starts: whatever its path leads to now, nothing
    // included, is held to the same rule as a terminal let go alive.
    void Starting(const char* path) noexcept;

    // What the last loss waits for, and how the loss says it (null: a device
    // that comes back at its path). The refusals that follow are not told again.
    struct Loss {
        Verdict verdict;
        const char* then;
    };
    Loss AfterLoss() noexcept;

    // Whether `path` may be opened now, judged without opening it. A refusal
    // is logged once after each let-go (and at debug after that).
    Verdict Check(const char* path);
    // Whether `fd`, just opened at `path` and not used yet, is what may be
    // opened: a check made on the descriptor, so that a path changed between
    // the check and the open cannot slip another terminal in. Logs like Check.
    Verdict Vet(const char* path, int fd);
    // The verdict of the last Check or Vet.
    Verdict LastVerdict() const { return last_; }

private:
    struct Terminal {
        dev_t file_system;  // the devpts instance
        dev_t number;
        timespec changed;
    };
    // Why a path is not opened; each is told once after a let-go.
    enum class Reason : unsigned {
        kNone,
        kNotTheOne,
        kNothingAtStart,
        kNoBirth,
        kLinkNotTheOne,
        kCannotTell
    };
    struct Judgement {
        Verdict verdict;
        Reason reason;
        int error;
    };

    void Forget() noexcept;
    void Note(const char* path, int fd, bool alive) noexcept;
    // Notes the link that names the terminal at `path` as it is now.
    void NoteLink(const LinkChain& chain, const LinkChain::Target* held) noexcept;
    // Reads the moment of a let-go (or a start) on both clocks.
    void TimeTheLetGo() noexcept;
    // Sleeps about one tick of the coarse clock.
    void WaitATick() const noexcept;
    // The judgement; `opened` is the descriptor's node when there is one.
    Judgement Judge(const char* path, const Terminal* opened) const noexcept;
    bool SameTerminal(const Terminal& other) const noexcept;
    bool MadeAnew(const LinkChain::LinkIdentity& link) const noexcept;
    // The wall clock less a clock that is never stepped: moves only with a step.
    timespec WallOffset() const noexcept;
    // Whether `birth` is no older than the let-go, as the wall clock reads that moment now.
    bool BornSinceLetGo(const timespec& birth) const noexcept;
    // Whether `target` was there before `link` was made (as far as the link's birth tells).
    static bool OlderThan(const LinkChain::Target& target, const LinkChain::LinkIdentity& link) noexcept;
    Verdict Told(const Judgement& judgement);

    const Loggable& owner_;
    const ClockRead clock_;
    bool noted_ = false;                           // a let-go or an on-demand start holds the path
    std::optional<Terminal> same_;                 // the terminal that may still be opened as itself
    bool had_terminal_ = false;                    // a pseudo-terminal was at the path then
    std::optional<LinkChain::LinkIdentity> link_;  // the link that named it then
    bool named_directly_ = false;                  // its path was in a devpts folder, no link
    // A link made anew before the let-go was seen: it named another file then.
    std::optional<LinkChain::LinkIdentity> renewed_;
    timespec let_go_tick_{};    // when, by the file systems' coarse clock
    timespec let_go_offset_{};  // the wall clock's offset then (see WallOffset)
    unsigned told_ = 0;         // the reasons told since, one bit each
    Verdict last_ = Verdict::kOpen;
};

}  // namespace kovrel
