#pragma once
// Keeps the retries of a device that went away from opening somebody else's
// terminal. A pseudo-terminal that hung up never comes back: its number goes
// to whatever terminal is opened next (the next login, say), so a path that
// names it would lead there. Such a device is opened again only through a
// link that was made anew after the loss; judged by the link itself (its
// inode and change time), not by the name it holds, which the next terminal
// may share. Devices that are not pseudo-terminals come back at their path.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace kovrel {

class TerminalReuseGuard {
public:
    enum class Verdict {
        kOpen,       // the path may be opened
        kNever,      // a pseudo-terminal named directly hung up: not until the connection restarts
        kAwaitLink,  // the link still names the pseudo-terminal that hung up
    };

    // A device was opened at `path` as descriptor `fd`: notes what it is and the link that led to it.
    void Opened(const std::string& path, int fd);
    // The device opened last went away.
    void Lost() { hung_up_ = pseudo_terminal_; }
    // Whether `path` may be opened now.
    Verdict Check(const std::string& path) const;

private:
    struct LinkStamp {
        dev_t device;
        ino_t inode;
        timespec changed;
    };
    static std::optional<LinkStamp> StampOf(const std::string& path);

    bool pseudo_terminal_ = false;
    bool hung_up_ = false;           // the pseudo-terminal opened last hung up
    std::optional<LinkStamp> link_;  // the link that led to it, if the path is one
};

}  // namespace kovrel
