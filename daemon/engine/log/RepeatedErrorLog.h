#pragma once
// Keeps one failing operation of a connection from flooding the log: the
// first failure of each reason is logged in full, and failures of a reason
// already told within the following period are only counted and summarised
// ("SUBJECT: REASON: repeated N times", at the most urgent level of what it
// counts) once the period ends. A failure for a new reason is logged in full
// at once, so a change of cause is never hidden behind an old one. A period
// in which a reason did not repeat ends its stretch; its next failure is
// logged in full again.
//
// The reason of a failure is its step and its error together: two steps that
// fail with one error are two reasons. Should two of them be summarised
// together, their summaries name their steps as well
// ("SUBJECT: STEP: REASON: repeated N times"), so they can be told apart.
//
// Threads: used only on its event loop. It may go while that loop runs (a
// port replaced or closed): a period end already queued then does nothing.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/CountedFailures.h"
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

    // One failure of the step that `format` names, whatever its arguments
    // ("Failed to send to %s" is one step for every address): logged like
    // Loggable::CheckError, or counted while its reason's stretch runs.
    // Returns true for a failure (cancelled ones included, which are neither
    // logged nor counted), false for success.
    template <typename... Args>
    bool Report(const std::error_code& error, const char* format, const Args&... args) {
        if (!error) return false;
        if (IsCancelled(error)) return true;
        if (Counted(kLogErr, error, format)) return true;
        std::string step;
        try {
            step = fmt::sprintf(format, detail::log_argument(args)...);
        } catch (const std::exception& e) {
            log_format_fault(kLogErr, owner_.Name(), format, e.what());
            step = format;
        }
        TellFailure(error, format, std::move(step));
        return true;
    }

    // The same for a step whose text is made at run time, such as
    // "Failed to set parity": logged as "STEP: (code) message".
    bool ReportStep(const std::error_code& error, std::string_view step);

    // An operation that threw: its reason is the exception's text, logged at
    // err as "SUBJECT: TEXT", or counted while a stretch of it runs. True
    // when it was logged.
    bool ReportThrown(std::string_view what);

    // One event that has no error code, such as a device that went away for
    // `reason`: logged at `level` as `text`, or counted while a stretch of
    // the same reason runs. True when it was logged.
    bool Note(int level, const std::string& reason, const std::string& text);

    // Logs the counts not yet summarised, if any (at stop).
    void Flush();

    // Which failures of `step` (a format or step text as reported) would
    // only be counted now.
    CountedFailures CountedFor(std::string_view step) const;

    // A cancelled operation: neither logged nor counted.
    static bool IsCancelled(const std::error_code& error);

private:
    // A reason told in full in the running stretch.
    struct Reason {
        std::error_code error;  // empty for an event or an exception
        std::string key;        // matched with the error: the step's format or text, or the event's reason
        std::string told;       // its first line without the error: what names its step
        std::string message;    // what its summary names: the error's message, or the reason
        int level;              // the most urgent of the repeats counted in the running period
        size_t repeats;         // in the running period, not yet logged
    };

    // Counts an occurrence at `level` of a reason told in this stretch (or of
    // one past the table's room); false when it is to be logged. Compares
    // only, so that a repeat costs no allocation.
    bool Counted(int level, const std::error_code& error, std::string_view key);
    void TellFailure(const std::error_code& error, std::string_view key, std::string step);
    // Keeps a reason just logged in full and starts the period if none runs.
    void Told(const std::error_code& error, std::string key, std::string told, std::string message);
    void StartPeriod();
    void OnPeriodEnd();

    const Loggable& owner_;
    const std::string subject_;
    const std::chrono::milliseconds period_;
    asio::steady_timer timer_;
    bool period_running_ = false;
    std::vector<Reason> reasons_;
    size_t other_repeats_ = 0;   // failures for reasons past the table's room
    int other_level_ = kLogErr;  // the most urgent of them
    // Held weakly by the timer's handler, which runs only while this lives.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kovrel
