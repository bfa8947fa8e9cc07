#include "engine/worker/PortRetry.h"

#include <utility>

#include "engine/log/Guarded.h"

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
    last_setback_ = Clock::now();
    StartAt(*last_setback_ + kPause);
    loss_logged_ = losses_.Note(kLogWarning, reason, "Serial port is gone: " + reason + "; " + then);
}

void PortRetry::GaveUp(const std::string& reason, const char* why) {
    Cancel();
    owner_.Log(kLogWarning, "Serial port is gone: %s; %s", reason, why);
}

void PortRetry::AttemptWhenDue() {
    if (waiting_) return;
    // Only a failure or a loss makes the next wait: a device that is there
    // opens at once for every peer, one that fails or goes at once does not.
    if (last_setback_ && Clock::now() < *last_setback_ + kPause) {
        StartAt(*last_setback_ + kPause);
        return;
    }
    owner_.Log(kLogDebug, "Opening serial port");
    Try();
}

void PortRetry::AttemptAfterPause() {
    last_setback_ = Clock::now();
    StartAt(*last_setback_ + kPause);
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
    run_guarded(
        [this] {
            owner_.Log(kLogDebug, "Opening serial port again");
            Try();
        },
        [this](const char*) {
            // A line that could not be told; the next attempt, if one is due, is set.
            if (!waiting_) StartAt(Clock::now() + kPause);
        });
}

void PortRetry::Try() {
    const Clock::time_point began = Clock::now();
    last_setback_ = began;  // until it succeeds
    std::optional<Failure> failure;
    std::optional<std::string> thrown;
    // Marked before its text is kept: a throw whose text cannot be kept still failed.
    bool threw = false;
    run_guarded([&] { failure = attempt_(); },
                [&](const char* why) {
                    threw = true;
                    thrown = why;
                });
    if (threw && !thrown) thrown.emplace();
    if (!failure && !thrown) {
        last_setback_.reset();
        return;
    }
    if (thrown || failure->again) StartAt(began + kPause);
    if (thrown) {
        failures_.ReportThrown(*thrown);
    } else if (failure->error) {
        failures_.ReportStep(failure->error, failure->step);
    }
}

}  // namespace kovrel
