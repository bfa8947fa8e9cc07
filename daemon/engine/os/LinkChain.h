#pragma once
// Where a path leads, read without opening any file it reaches: the symbolic
// links of its last component followed one by one, as open(2) follows them,
// with the identity of the last link (the one that names the file reached)
// and of the file itself. Each name is pinned by an O_PATH descriptor, which
// opens no device, and everything about it is read from that one inode: a
// link renamed over or exchanged meanwhile cannot pair one link's identity
// with another's target. Allocates nothing, so that it may run where a
// failure to allocate must not stop what follows.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace kovrel {

class LinkChain {
public:
    // The links followed before giving up, as the kernel does.
    static constexpr int kMaxLinks = 40;

    // What makes a link that link: touching it, changing its owner or
    // renaming it changes none of this, while making it anew does.
    struct LinkIdentity {
        dev_t file_system;
        ino_t inode;
        bool has_birth;  // where statx reports one
        timespec birth;
    };

    // The file a path leads to.
    struct Target {
        dev_t file_system;
        ino_t inode;
        dev_t device;  // of a device node
        timespec changed;
        bool on_devpts;  // a pseudo-terminal's node, whatever path or instance reaches it
    };

    LinkChain() noexcept = default;
    virtual ~LinkChain() = default;

    // Follows `path`: 0, or the errno that kept the walk from telling where it
    // leads. A path that leads nowhere now (a missing link or target) is no
    // error: found() is false then.
    int Walk(const char* path) noexcept;

    bool found() const { return found_; }
    // Whether the name reached, found or not, is in a devpts file system.
    bool into_devpts() const { return into_devpts_; }
    const Target& target() const { return target_; }
    // Whether any link was followed; last_link() is the last one.
    bool has_link() const { return has_link_; }
    const LinkIdentity& last_link() const { return last_link_; }

protected:
    // Called once a link's identity is read and before its target is, with
    // the name it was reached by; lets a test change the link in between.
    virtual void BetweenReads(const char* /*link*/) noexcept {}

private:
    bool found_ = false;
    Target target_{};
    bool has_link_ = false;
    bool into_devpts_ = false;
    LinkIdentity last_link_{};
};

}  // namespace kovrel
