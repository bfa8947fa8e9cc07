#include "engine/log/RepeatedErrorLog.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/error.hpp>

namespace kovrel {

bool CountedFailures::Covers(const std::error_code& error) const {
    if (!error || RepeatedErrorLog::IsCancelled(error)) return false;
    return all || std::find(errors.begin(), errors.end(), error) != errors.end();
}

RepeatedErrorLog::RepeatedErrorLog(asio::io_context& loop, const Loggable& owner, std::string subject,
                                   std::chrono::milliseconds period)
    : owner_(owner), subject_(std::move(subject)), period_(period), timer_(loop) {}

bool RepeatedErrorLog::IsCancelled(const std::error_code& error) {
    return error == std::errc::operation_canceled || error == asio::error::operation_aborted;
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

bool RepeatedErrorLog::Counted(int level, const std::error_code& error, std::string_view key) {
    if (!period_running_) return false;
    for (Reason& reason : reasons_) {
        if (reason.error != error || reason.key != key) continue;
        reason.level = reason.repeats++ == 0 ? level : std::min(reason.level, level);
        return true;
    }
    if (reasons_.size() < kMaxReasons) return false;
    other_level_ = other_repeats_++ == 0 ? level : std::min(other_level_, level);
    return true;
}

void RepeatedErrorLog::TellFailure(const std::error_code& error, std::string_view key, std::string step) {
    std::string message = error.message();
    owner_.Log(kLogErr, "%s: (%s) %s", step, error, message);
    Told(error, std::string(key), std::move(step), std::move(message));
}

void RepeatedErrorLog::Told(const std::error_code& error, std::string key, std::string told,
                            std::string message) {
    reasons_.push_back({error, std::move(key), std::move(told), std::move(message), kLogErr, 0});
    if (!period_running_) StartPeriod();
}

bool RepeatedErrorLog::ReportStep(const std::error_code& error, std::string_view step) {
    if (!error) return false;
    if (IsCancelled(error)) return true;
    if (Counted(kLogErr, error, step)) return true;
    TellFailure(error, step, std::string(step));
    return true;
}

bool RepeatedErrorLog::ReportThrown(std::string_view what) {
    if (Counted(kLogErr, {}, what)) return false;
    std::string text(what);
    owner_.Log(kLogErr, "%s: %s", subject_, text);
    Told({}, text, subject_ + ": " + text, text);
    return true;
}

bool RepeatedErrorLog::Note(int level, const std::string& reason, const std::string& text) {
    if (Counted(level, {}, reason)) return false;
    owner_.Log(level, "%s", text);
    Told({}, reason, text, reason);
    return true;
}

CountedFailures RepeatedErrorLog::CountedFor(std::string_view step) const {
    CountedFailures counted;
    if (!period_running_) return counted;
    counted.any = true;
    counted.all = reasons_.size() >= kMaxReasons;
    for (const Reason& reason : reasons_)
        if (reason.error && reason.key == step) counted.errors.push_back(reason.error);
    return counted;
}

void RepeatedErrorLog::Flush() {
    // A summary names its step too when another one of this round has the
    // same message: "Failed to set parity" and "Failed to set baud rate",
    // both refused as not a terminal, would read alike otherwise.
    std::vector<bool> name_step(reasons_.size(), false);
    for (size_t i = 0; i < reasons_.size(); ++i)
        for (size_t j = 0; j < reasons_.size(); ++j)
            if (i != j && reasons_[i].repeats > 0 && reasons_[j].repeats > 0 &&
                reasons_[i].message == reasons_[j].message && reasons_[i].told != reasons_[j].told)
                name_step[i] = true;
    for (size_t i = 0; i < reasons_.size(); ++i) {
        Reason& reason = reasons_[i];
        if (reason.repeats == 0) continue;
        const size_t repeats = std::exchange(reason.repeats, 0);
        if (name_step[i])
            owner_.Log(reason.level, "%s: %s: %s: repeated %zu times", subject_, reason.told, reason.message,
                       repeats);
        else
            owner_.Log(reason.level, "%s: %s: repeated %zu times", subject_, reason.message, repeats);
    }
    if (other_repeats_ > 0)
        owner_.Log(other_level_, "%s: other reasons: repeated %zu times", subject_,
                   std::exchange(other_repeats_, 0));
}

}  // namespace kovrel
