#pragma once
// Keeps one failing operation of a connection from flooding the log: the
// first failure is logged in full, and failures within the following period
// are only counted and summarised ("... repeated N times") once the period
// ends. A period with no failure ends the cycle; the next failure is logged
// in full again.
//
// Threads: used only on its event loop. It may go while that loop runs (a
// port replaced or closed): a period end already queued then does nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/Loggable.h"

namespace kovrel {

class RepeatedErrorLog {
public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{10000};

    // `subject` names the operation in the summary line, e.g. "Failed to send".
    RepeatedErrorLog(asio::io_context& loop, const Loggable& owner, std::string subject,
                     std::chrono::milliseconds period = kDefaultPeriod);
    RepeatedErrorLog(const RepeatedErrorLog&) = delete;
    RepeatedErrorLog& operator=(const RepeatedErrorLog&) = delete;

    // One failure: logged like Loggable::CheckError, or counted while a
    // period runs. Returns true for a failure (cancelled ones included, which
    // are neither logged nor counted), false for success.
    template <typename... Args>
    bool Report(const std::error_code& error, const char* format, const Args&... args) {
        if (!error) return false;
        if (error == std::errc::operation_canceled || IsAborted(error)) return true;
        if (Counted()) return true;
        owner_.CheckError(error, format, args...);
        StartPeriod();
        return true;
    }

    // One event that has no error code, such as a device that went away:
    // logged at `level` as `text`, or counted while a period runs. True when
    // it was logged.
    bool Note(int level, const std::string& text);

    // Logs the count of failures not yet summarised, if any (at stop).
    void Flush();

    // Whether a failure now would only be counted.
    bool Counting() const { return period_running_; }

private:
    static bool IsAborted(const std::error_code& error);
    // Counts an occurrence while a period runs; false when it is to be logged.
    bool Counted();
    void StartPeriod();
    void OnPeriodEnd();

    const Loggable& owner_;
    const std::string subject_;
    const std::chrono::milliseconds period_;
    asio::steady_timer timer_;
    bool period_running_ = false;
    size_t repeats_ = 0;  // failures in the running period, not yet logged
    // Held weakly by the timer's handler, which runs only while this lives.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kovrel
