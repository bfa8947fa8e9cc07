#pragma once
// Keeps a connection from opening somebody else's terminal. A pseudo-terminal
// whose program ended never comes back: its number goes to the next terminal
// opened on the machine (the next login, say), so a path that named it may
// now lead there. When the daemon lets a pseudo-terminal go (it went away, or
// an on-demand port's last peer left), it notes the terminal itself (its
// number and the change time of its node, which is new for every new
// terminal) and the link that named it. Later it opens that path only when it
// leads to the very same terminal, or when the link that names the terminal
// was made anew since: a new link (its inode and birth time), not one whose
// times moved, since touching, owner changes and renames move those. Devices
// that are not pseudo-terminals come back at their path.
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
        kNever,      // another terminal, named directly: not until the connection restarts
        kAwaitLink,  // another terminal, behind the link that named the one let go
        kUnknown,    // where the path leads cannot be told
    };

    // `owner` tells the refusals.
    explicit TerminalReuseGuard(const Loggable& owner) : owner_(owner) {}

    // The port at `path`, open as `fd`, is let go now: notes the terminal and
    // the link that names it, if it is one. Allocates nothing.
    void LetGo(const char* path, int fd) noexcept;
    // An on-demand connection starts: the terminal its path leads to now, if
    // any, is held to the same rule as one let go.
    void Starting(const char* path) noexcept;
    // What the last let-go waits for: kNever for a pseudo-terminal named
    // directly, kAwaitLink for one whose link still names it, else kOpen (a
    // device that is no pseudo-terminal, a link removed or made anew). A loss
    // tells this itself, so the refusals that follow are not told again.
    Verdict AfterLoss() noexcept;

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

    // The judgement; `opened` is the descriptor's node when there is one.
    Verdict Judge(const char* path, const Terminal* opened, int& error) const noexcept;
    bool SameTerminal(const Terminal& other) const noexcept;
    bool MadeAnew(const LinkChain::LinkIdentity& link) const noexcept;
    // Whether `target` was there before `link` was made (as far as the link's birth tells).
    static bool OlderThan(const LinkChain::Target& target, const LinkChain::LinkIdentity& link) noexcept;
    Verdict Told(Verdict verdict, int error);

    const Loggable& owner_;
    std::optional<Terminal> terminal_;                 // the pseudo-terminal let go last
    std::optional<LinkChain::LinkIdentity> link_;      // the link that named it then
    bool named_directly_ = false;                      // its path was its node, no link
    // A link made anew before the let-go was seen: it named another file then.
    std::optional<LinkChain::LinkIdentity> renewed_;
    timespec let_go_{};                                // when, by the file systems' coarse clock
    unsigned told_ = 0;                                // the refusals told since, one bit each
    Verdict last_ = Verdict::kOpen;
};

}  // namespace kovrel
