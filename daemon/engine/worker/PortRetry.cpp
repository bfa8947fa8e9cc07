#include "engine/worker/PortRetry.h"

#include <exception>
#include <utility>

namespace kovrel {

PortRetry::PortRetry(asio::io_context& loop, const Loggable& owner, Attempt attempt)
    : owner_(owner),
      timer_(loop),
      attempt_(std::move(attempt)),
      failures_(loop, owner, "Failed to open serial port again"),
      losses_(loop, owner, "Serial port is gone") {}

void PortRetry::Lost(const std::string& reason, const char* then) {
    // The first attempt too waits a pause: a device that has just gone is
    // not back yet, and its node may still be on its way out. It is set
    // before the loss is told, so that a log line that throws cannot end the
    // retries.
    away_ = true;
    loss_logged_ = false;
    StartAt(Clock::now() + kPause);
    loss_logged_ = losses_.Note(kLogWarning, reason, "Serial port is gone: " + reason + "; " + then);
}

void PortRetry::GaveUp(const std::string& reason, const char* why) {
    Cancel();
    owner_.Log(kLogWarning, "Serial port is gone: %s; %s", reason, why);
}

void PortRetry::AttemptWhenDue() {
    if (waiting_) return;
    // Only a failure makes the next wait: a device that is there opens at once for every peer.
    if (last_failure_ && Clock::now() < *last_failure_ + kPause) {
        StartAt(*last_failure_ + kPause);
        return;
    }
    owner_.Log(kLogDebug, "Opening serial port");
    Try();
}

void PortRetry::Back() {
    // An on-demand port opened for a peer did not go away.
    if (!std::exchange(away_, false)) return;
    // A device that goes away as soon as it opens would otherwise log two
    // lines a second: its returns are told only with the losses that were.
    owner_.Log(loss_logged_ ? kLogNotice : kLogDebug, "Serial port is back");
}

void PortRetry::StartAt(Clock::time_point when) {
    waiting_ = true;
    const unsigned armed = ++generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, armed](const std::error_code& error) { OnTimer(armed, error); });
}

void PortRetry::Cancel() {
    waiting_ = false;
    ++generation_;
    timer_.cancel();
}

void PortRetry::Flush() {
    failures_.Flush();
    losses_.Flush();
}

void PortRetry::OnTimer(unsigned generation, const std::error_code& error) {
    // A cancel or a newer start makes a handler already queued stale.
    if (error || generation != generation_ || !waiting_) return;
    waiting_ = false;
    try {
        owner_.Log(kLogDebug, "Opening serial port again");
        Try();
    } catch (...) {
        // A line that could not be told; the next attempt, if one is due, is set.
        if (!waiting_) StartAt(Clock::now() + kPause);
    }
}

void PortRetry::Try() {
    last_failure_ = Clock::now();  // until it succeeds
    std::optional<Failure> failure;
    try {
        failure = attempt_();
    } catch (const std::exception& e) {
        StartAt(*last_failure_ + kPause);
        failures_.Report(std::make_error_code(std::errc::io_error), "Failed to open serial port again: %s",
                         e.what());
        return;
    } catch (...) {
        StartAt(*last_failure_ + kPause);
        failures_.Report(std::make_error_code(std::errc::io_error), "Failed to open serial port again: %s",
                         "unknown exception");
        return;
    }
    if (!failure) {
        last_failure_.reset();
        return;
    }
    StartAt(*last_failure_ + kPause);
    if (failure->error) failures_.Report(failure->error, "%s", failure->step);
}

}  // namespace kovrel
