#pragma once
// Opens a serial port again and again until it is there: a USB adapter
// unplugged and plugged in, a board powered off and on, a virtual port whose
// folder went missing, or a device missing when an on-demand connection's
// peer arrives. After a loss or a failure the next attempt comes a pause
// later, however it is asked for, so that a device that opens and fails at
// once, or peers that come and go, do not open it in a loop. It tells what happens: each reason for a
// failure in full once, its repeats summarised over the connection's run
// (not anew for each peer), and likewise the losses of a device that keeps
// going away as soon as it is back. Used on its worker's loop only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/Loggable.h"
#include "engine/log/RepeatedErrorLog.h"

namespace kovrel {

class PortRetry {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPause{1000};

    // Why one attempt failed; an empty error means "not yet", with nothing to tell.
    struct Failure {
        std::error_code error;
        std::string step;   // e.g. "Failed to open serial device"
        bool again = true;  // false when no later attempt can succeed: none is made
    };
    // One attempt: nothing once the port is back and in use, else why not.
    using Attempt = std::function<std::optional<Failure>()>;

    PortRetry(asio::io_context& loop, const Loggable& owner, Attempt attempt);
    PortRetry(const PortRetry&) = delete;
    PortRetry& operator=(const PortRetry&) = delete;

    // The port went away for `reason`: the first attempt is set a pause from
    // now, and then the loss is logged with `then` (what follows), or
    // counted while losses for that reason repeat.
    void Lost(const std::string& reason, const char* then = "opening it again every second");
    // The port went away for good: logged, and nothing is attempted.
    void GaveUp(const std::string& reason, const char* why);
    // An attempt now, or at the end of the pause after the last failed
    // attempt or loss when that has not passed yet (and none is set already).
    void AttemptWhenDue();
    // An attempt a pause from now, when one that was not the retry's own
    // failed (a port made anew whose putting to use threw).
    void AttemptAfterPause();
    // The port is open: says so where it went away and its loss was logged.
    void Back();
    // No attempt follows; the counts go on for the next attempts.
    void Cancel();
    // Logs the counts not yet summarised (at stop).
    void Flush();
    bool Waiting() const { return waiting_; }

private:
    // Sets the next attempt for `when`.
    void StartAt(Clock::time_point when);
    void OnTimer(unsigned generation, const std::error_code& error);
    // Runs one attempt; a failure sets the next before it is told, so that a
    // log line that throws cannot end the retries.
    void Try();

    const Loggable& owner_;
    asio::steady_timer timer_;
    Attempt attempt_;
    RepeatedErrorLog failures_;
    RepeatedErrorLog losses_;
    bool away_ = false;         // lost, and not back since
    bool loss_logged_ = false;  // the last loss was logged in full, not counted
    unsigned generation_ = 0;   // the wait whose handler may still attempt
    bool waiting_ = false;
    // When the last attempt that failed began, or the port went away.
    std::optional<Clock::time_point> last_setback_;
};

}  // namespace kovrel
