#pragma once
// Opens a serial port that went away again and again until it is back: a
// USB adapter unplugged and plugged in, a board powered off and on, a
// virtual port whose folder went missing. Each attempt comes a pause after
// the loss or the failed attempt before it, so there is at most one a second
// and a device that opens and fails at once is not opened in a loop;
// failures after the first are summarised, and so are the losses of a
// device that keeps going away as soon as it is back. Used on its worker's
// loop only.

#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/Loggable.h"
#include "engine/log/RepeatedErrorLog.h"

namespace kovrel {

class PortRetry {
public:
    static constexpr std::chrono::milliseconds kPause{1000};

    // `attempt` tries once: true when the port is back.
    PortRetry(asio::io_context& loop, const Loggable& owner, std::function<bool()> attempt);
    PortRetry(const PortRetry&) = delete;
    PortRetry& operator=(const PortRetry&) = delete;

    // The port went away for `reason`: logs it (or counts it while losses
    // repeat) and schedules the first attempt.
    void Lost(const std::string& reason);
    // The port is open again: says so where its loss was logged.
    void Back();
    // No attempt follows; the failures not yet summarised are logged.
    void Cancel();
    bool Waiting() const { return waiting_; }
    // The failures of the attempts: the first is logged, repeats are summarised.
    RepeatedErrorLog& failures() { return failures_; }

private:
    // Schedules the next attempt, a pause from now.
    void Start();
    void OnTimer(unsigned generation, const std::error_code& error);

    const Loggable& owner_;
    asio::steady_timer timer_;
    std::function<bool()> attempt_;
    RepeatedErrorLog failures_;
    RepeatedErrorLog losses_;
    bool loss_logged_ = false;  // the last loss was logged in full, not counted
    unsigned generation_ = 0;  // the wait whose handler may still attempt
    bool waiting_ = false;
};

}  // namespace kovrel
