#include "engine/serial/SerialPort.h"

#include <cerrno>
#include <utility>

#include <asio/error.hpp>

namespace kovrel {

SerialPort::SerialPort(asio::io_context& loop, std::string port_path, uint32_t timeout)
    : asio::serial_port(loop), path(std::move(port_path)), timeout_ms(timeout) {}

SerialPort::~SerialPort() {
    // Closing deregisters the descriptor first, so a pending read completes
    // with operation_aborted. A failing close cannot be helped here.
    std::error_code ignored;
    close(ignored);
}

bool SerialPort::Open(const Prepare& prepare) {
    if (!OpenDescriptor()) return false;
    if (prepare) prepare(*this);
    return Publish();
}

std::error_code SerialPort::ReportErrno(const char* message) {
    return ReportError(errno, message);
}

std::error_code SerialPort::ReportError(int error, const char* message) {
    const std::error_code code(error != 0 ? error : EIO, asio::system_category());
    if (code.value() != ECANCELED && !quiet_) Log(kLogErr, "%s: (%s) %s", message, code, code.message());
    failure_ = std::string(message) + ": " + code.message();
    failed_step_ = message;
    failure_error_ = code;
    return code;
}

bool SerialPort::CheckStep(const std::error_code& error, const char* message) {
    if (!error) return false;
    if (!quiet_) CheckError(error, "%s", message);
    return true;
}

}  // namespace kovrel
