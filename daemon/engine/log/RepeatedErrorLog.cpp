#include "engine/log/RepeatedErrorLog.h"

#include <algorithm>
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
    // Reasons that did not repeat end their stretch: their next failure is
    // logged in full. The others go on into the next period.
    reasons_.erase(std::remove_if(reasons_.begin(), reasons_.end(),
                                  [](const Reason& reason) { return reason.repeats == 0; }),
                   reasons_.end());
    if (reasons_.empty() && other_repeats_ == 0) return;
    try {
        StartPeriod();
        Flush();
    } catch (const std::exception& e) {
        // Nothing may leave a timer's handler, not even this line's failure.
        try {
            owner_.Log(kLogErr, "Cannot summarise repeated failures: %s", e.what());
        } catch (...) {
        }
    }
}

bool RepeatedErrorLog::Counted(const std::error_code& error, const std::string* event) {
    if (!period_running_) return false;
    for (Reason& reason : reasons_) {
        const bool same = event ? (!reason.error && reason.text == *event) : reason.error == error;
        if (same) {
            ++reason.repeats;
            return true;
        }
    }
    if (reasons_.size() < kMaxReasons) return false;
    ++other_repeats_;
    return true;
}

void RepeatedErrorLog::Told(int level, const std::error_code& error, std::string text) {
    // Uncounted reasons are summarised at the most urgent level told.
    other_level_ = reasons_.empty() ? level : std::min(other_level_, level);
    reasons_.push_back({error, std::move(text), level, 0});
    if (!period_running_) StartPeriod();
}

bool RepeatedErrorLog::Note(int level, const std::string& reason, const std::string& text) {
    if (Counted({}, &reason)) return false;
    owner_.Log(level, "%s", text);
    Told(level, {}, reason);
    return true;
}

void RepeatedErrorLog::Flush() {
    for (Reason& reason : reasons_) {
        if (reason.repeats == 0) continue;
        const size_t repeats = std::exchange(reason.repeats, 0);
        owner_.Log(reason.level, "%s: %s: repeated %zu times", subject_, reason.text, repeats);
    }
    if (other_repeats_ > 0)
        owner_.Log(other_level_, "%s: other reasons: repeated %zu times", subject_,
                   std::exchange(other_repeats_, 0));
}

}  // namespace kovrel
