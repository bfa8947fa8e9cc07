#include "engine/log/RepeatedErrorLog.h"

#include <exception>
#include <utility>

#include <asio/error.hpp>

namespace kovrel {

RepeatedErrorLog::RepeatedErrorLog(asio::io_context& loop, const Loggable& owner, std::string subject,
                                   std::chrono::milliseconds period)
    : owner_(owner), subject_(std::move(subject)), period_(period), timer_(loop) {}

bool RepeatedErrorLog::IsAborted(const std::error_code& error) {
    return error == asio::error::operation_aborted;
}

void RepeatedErrorLog::StartPeriod() {
    period_running_ = true;
    repeats_ = 0;
    timer_.expires_after(period_);
    // Destroying the log cancels a wait still pending, but not one whose
    // handler already waits in the loop's queue with success: that one
    // finds the token gone.
    timer_.async_wait([this, alive = std::weak_ptr<const bool>(alive_)](const std::error_code& error) {
        if (!error && !alive.expired()) OnPeriodEnd();
    });
}

void RepeatedErrorLog::OnPeriodEnd() {
    period_running_ = false;
    if (repeats_ == 0) return;
    try {
        Flush();
        // The failures go on: summarise the next period too instead of
        // logging the next one in full.
        StartPeriod();
    } catch (const std::exception& e) {
        owner_.Log(kLogErr, "Cannot summarise repeated failures: %s", e.what());
    }
}

bool RepeatedErrorLog::Counted() {
    if (!period_running_) return false;
    ++repeats_;
    return true;
}

bool RepeatedErrorLog::Note(int level, const std::string& text) {
    if (Counted()) return false;
    owner_.Log(level, "%s", text);
    StartPeriod();
    return true;
}

void RepeatedErrorLog::Flush() {
    if (repeats_ == 0) return;
    owner_.Log(kLogErr, "%s: repeated %zu times", subject_, repeats_);
    repeats_ = 0;
}

}  // namespace kovrel
