#pragma once
// The process's signal dispositions as the daemon wants them while it runs,
// and their restoration on the way out.

namespace kovrel {

class SignalDispositions final {
public:
    static constexpr int kCount = 65;

    // Remembers every signal's flags, ignores SIGPIPE and adds SA_RESTART to
    // every signal but SIGHUP, SIGINT and SIGTERM, which the service loop claims.
    void Apply();

    // Sets every signal back to its default action with the flags found by Apply.
    void Reset() const;

private:
    int saved_flags_[kCount] = {};
};

}  // namespace kovrel
