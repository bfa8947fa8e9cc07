#pragma once
// SIGTERM, SIGINT and SIGHUP are held (blocked) on the main thread for the
// whole service and released only while the event loop waits, so that they
// never kill the daemon with their default action (while the session loads,
// between two runs) and never land on a connection's thread: threads inherit
// the mask of the thread that starts them.

#include <csignal>

namespace kovrel {

class HeldSignals final {
public:
    // Holds the three signals until the guard ends, then restores the previous mask.
    HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals();

    // Holds the three signals from now on.
    static void Hold();
    // Lets them be delivered (to the signal set of the running loop).
    static void Release();

private:
    sigset_t previous_;
};

}  // namespace kovrel
