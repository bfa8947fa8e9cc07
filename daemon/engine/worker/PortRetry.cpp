#include "engine/worker/PortRetry.h"

#include <exception>
#include <utility>

namespace kovrel {

PortRetry::PortRetry(asio::io_context& loop, const Loggable& owner, std::function<bool()> attempt)
    : owner_(owner),
      timer_(loop),
      attempt_(std::move(attempt)),
      failures_(loop, owner, "Failed to open serial port again"),
      losses_(loop, owner, "Serial port is gone") {}

void PortRetry::Lost(const std::string& reason) {
    loss_logged_ =
        losses_.Note(kLogWarning, "Serial port is gone: " + reason + "; opening it again every second");
    Start();
}

void PortRetry::Back() {
    // A device that goes away as soon as it opens would otherwise log two
    // lines a second: its returns are told only with the losses that were.
    owner_.Log(loss_logged_ ? kLogNotice : kLogDebug, "Serial port is back");
}

void PortRetry::Start() {
    waiting_ = true;
    const unsigned armed = ++generation_;
    // The first attempt too waits a pause: a device that has just gone is
    // not back yet, and its node may still be on its way out.
    timer_.expires_after(kPause);
    timer_.async_wait([this, armed](const std::error_code& error) { OnTimer(armed, error); });
}

void PortRetry::Cancel() {
    waiting_ = false;
    ++generation_;
    timer_.cancel();
    failures_.Flush();
    losses_.Flush();
}

void PortRetry::OnTimer(unsigned generation, const std::error_code& error) {
    // A cancel or a newer start makes a handler already queued stale.
    if (error || generation != generation_ || !waiting_) return;
    waiting_ = false;
    // The next attempt is set before a failure is told, so that a log that
    // throws cannot end the retries.
    const auto failed = [this](const char* what) {
        Start();
        failures_.Report(std::make_error_code(std::errc::io_error), "Failed to open serial port again: %s", what);
    };
    try {
        if (!attempt_()) Start();
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
}

}  // namespace kovrel
