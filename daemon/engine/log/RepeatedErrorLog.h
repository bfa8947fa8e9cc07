#pragma once
// Keeps one failing operation of a connection from flooding the log: the
// first failure of each reason is logged in full, and failures of a reason
// already told within the following period are only counted and summarised
// ("SUBJECT: REASON: repeated N times", at the level of what it counts) once
// the period ends. A failure for a new reason is logged in full at once, so a
// change of cause is never hidden behind an old one. A period in which a
// reason did not repeat ends its stretch; its next failure is logged in full
// again.
//
// Threads: used only on its event loop. It may go while that loop runs (a
// port replaced or closed): a period end already queued then does nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/Loggable.h"

namespace kovrel {

class RepeatedErrorLog {
public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{10000};
    // Reasons told apart within one stretch; failures for further ones are
    // counted together, so that a source of ever new reasons stays bounded.
    static constexpr size_t kMaxReasons = 8;

    // `subject` names the operation in the summary line, e.g. "Failed to send".
    RepeatedErrorLog(asio::io_context& loop, const Loggable& owner, std::string subject,
                     std::chrono::milliseconds period = kDefaultPeriod);
    RepeatedErrorLog(const RepeatedErrorLog&) = delete;
    RepeatedErrorLog& operator=(const RepeatedErrorLog&) = delete;

    // One failure, whose reason is its error: logged like
    // Loggable::CheckError, or counted while its reason's stretch runs.
    // Returns true for a failure (cancelled ones included, which are neither
    // logged nor counted), false for success.
    template <typename... Args>
    bool Report(const std::error_code& error, const char* format, const Args&... args) {
        if (!error) return false;
        if (error == std::errc::operation_canceled || IsAborted(error)) return true;
        if (Counted(error, nullptr)) return true;
        owner_.CheckError(error, format, args...);
        Told(kLogErr, error, error.message());
        return true;
    }

    // One event that has no error code, such as a device that went away for
    // `reason`: logged at `level` as `text`, or counted while a stretch of
    // the same reason runs. True when it was logged.
    bool Note(int level, const std::string& reason, const std::string& text);

    // Logs the counts not yet summarised, if any (at stop).
    void Flush();

    // Whether some failure is being counted now: its reason's next one would only be counted.
    bool Counting() const { return period_running_; }

private:
    // A reason told in full in the running stretch.
    struct Reason {
        std::error_code error;  // what a report is matched by; empty for an event
        std::string text;       // what an event is matched by, and what the summary names
        int level;
        size_t repeats;  // in the running period, not yet logged
    };

    static bool IsAborted(const std::error_code& error);
    // Counts an occurrence of a reason told in this stretch (or of one past
    // the table's room); false when it is to be logged.
    bool Counted(const std::error_code& error, const std::string* event);
    // Keeps a reason just logged in full and starts the period if none runs.
    void Told(int level, const std::error_code& error, std::string text);
    void StartPeriod();
    void OnPeriodEnd();

    const Loggable& owner_;
    const std::string subject_;
    const std::chrono::milliseconds period_;
    asio::steady_timer timer_;
    bool period_running_ = false;
    std::vector<Reason> reasons_;
    size_t other_repeats_ = 0;  // failures for reasons past the table's room
    int other_level_ = kLogErr;
    // Held weakly by the timer's handler, which runs only while this lives.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kovrel
