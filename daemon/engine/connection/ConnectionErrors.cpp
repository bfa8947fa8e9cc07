/*
 * Builds the failure results that configuration returns, each with a fixed English sentence that
 * fmt fills with the setting, value or type it is given. For example,
 * MakeOutOfRangeError("serial.databits", "9", "5..8") gives "'serial.databits' value '9' is out of
 * range 5..8".
 */
#include "engine/connection/ConnectionErrors.h"

#include <fmt/format.h>

namespace kovrel {

OperationResult MakeTypeMismatchError(const std::string& found, const std::string& own_type) {
    return OperationResult::Failure(
        fmt::format("got '{}' parameter(s) while connection type is '{}'", found, own_type));
}

OperationResult MakeRunningChangeError(const std::string& setting) {
    return OperationResult::Failure(fmt::format("can't change '{}' when connection is running", setting));
}

OperationResult MakeProtocolMismatchError(const std::string& setting, const std::string& protocol) {
    return OperationResult::Failure(fmt::format(
        "'{}' parameter is not compatible with '{}' protocol used by connection", setting, protocol));
}

OperationResult MakeOutOfRangeError(const std::string& setting, const std::string& value,
                                    const std::string& range) {
    return OperationResult::Failure(fmt::format("'{}' value '{}' is out of range {}", setting, value, range));
}

OperationResult MakeBadTextError(const std::string& setting, const char* fault) {
    // The fault text from text_fault completes the sentence after "value".
    return OperationResult::Failure(fmt::format("'{}' value {}", setting, fault));
}

OperationResult MakeMissingPortError() {
    return OperationResult::Failure("connection has no 'port': the serial port path is required");
}

}  // namespace kovrel
