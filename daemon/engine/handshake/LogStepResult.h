#pragma once
// The line that reports one step of a TCP peer under the peer's name.

#include <exception>
#include <string>
#include <system_error>

#include "engine/log/Log.h"

namespace kovrel {

// Logs the outcome of one step of a peer under the peer's name: the message
// and "OK" at debug, or the message and the error at `failure_level`.
template <typename... Args>
void log_step_result_at(int failure_level, const char* name, const std::error_code& result,
                        const char* format, const Args&... args) {
    const int level = result ? failure_level : kLogDebug;
    if (log_level.load() < level) return;
    std::string message;
    try {
        message = fmt::sprintf(format, detail::log_argument(args)...);
    } catch (const std::exception& e) {
        log_format_fault(level, name, format, e.what());
        return;
    }
    if (result)
        log_message(level, name, "%s (%s) %s", message, result, result.message());
    else
        log_message(level, name, "%s %s", message, "OK");
}

// The same with failures at warning.
template <typename... Args>
void log_step_result(const char* name, const std::error_code& result, const char* format,
                     const Args&... args) {
    log_step_result_at(kLogWarning, name, result, format, args...);
}

}  // namespace kovrel
