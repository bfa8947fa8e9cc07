#pragma once
// Which failures of one step a RepeatedErrorLog would only count, as they were
// when taken on the log's loop: for a thread that learns its failure away
// from that loop and must choose how loudly to tell its own lines.

#include <system_error>
#include <vector>

namespace kovrel {

struct CountedFailures {
    bool any = false;  // some failure of the log is being counted
    bool all = false;  // a failure for a new reason would be counted too: the log has no room to tell it
    std::vector<std::error_code> errors;  // those of the step being counted

    // Whether a failure of the step with `error` would only be counted
    // (defined with RepeatedErrorLog, whose rules it follows).
    bool Covers(const std::error_code& error) const;
};

}  // namespace kovrel
