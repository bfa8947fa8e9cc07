#include "engine/serial/RealSerialPort.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <asio/error.hpp>

#include "engine/os/FileDescriptor.h"

namespace kovrel {

RealSerialPort::RealSerialPort(asio::io_context& loop, std::string port_path, uint32_t timeout,
                               SerialLineErrors* line_errors)
    : SerialPort(loop, std::move(port_path), timeout),
      line_io_(serial_line_io()),
      own_errors_(line_errors ? nullptr : std::make_unique<SerialLineErrors>(loop, *this)),
      errors_(line_errors ? *line_errors : *own_errors_),
      poll_timer(loop),
      poll_generation_(std::make_shared<uint64_t>(0)) {}

RealSerialPort::~RealSerialPort() {
    // The poll callback belongs to a worker that may be going away too.
    CancelPoll();
    try {
        if (own_errors_) own_errors_->Flush();
    } catch (...) {
        // Nothing more to say about a port that is going.
    }
}

void RealSerialPort::ReportLineError(RepeatedErrorLog& errors, const char* message) {
    const std::error_code error(errno != 0 ? errno : EIO, asio::system_category());
    errors.ReportStep(error, message);
}

bool RealSerialPort::OpenDescriptor() {
    // Opened here rather than by asio, which sets the terminal's mode at once:
    // a descriptor that its vet refuses is closed as it was found.
    FileDescriptor fd = FileDescriptor::Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!fd) {
        ReportError(errno, "Failed to open serial device");
        return false;
    }
    if (vet()) {
        if (const std::error_code refused = vet()(fd.get())) {
            ReportError(refused.value(), "Refused to open serial device");
            return false;
        }
    }
    // Raw, with IGNPAR, CREAD and CLOCAL, as asio's own open sets a port.
    termios mode{};
    if (::tcgetattr(fd.get(), &mode) != 0) {
        ReportError(errno, "Failed to open serial device");
        return false;
    }
    ::cfmakeraw(&mode);
    mode.c_iflag |= IGNPAR;
    mode.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd.get(), TCSANOW, &mode) != 0) {
        ReportError(errno, "Failed to open serial device");
        return false;
    }
    std::error_code error;
    assign(fd.get(), error);
    if (error) {
        ReportError(error.value(), "Failed to open serial device");
        return false;
    }
    fd.release();
    return true;
}

std::optional<unsigned int> RealSerialPort::GetLines() {
    unsigned int lines = 0;
    if (line_io_.GetLines(native_handle(), lines) != 0) {
        ReportLineError(errors_.get, "Cannot get signal lines");
        return std::nullopt;
    }
    return lines;
}

void RealSerialPort::SetLines(unsigned int mask, unsigned int value) {
    Log(kLogDebug, "change lines request: %04o/%04o", mask, value);
    const std::optional<unsigned int> old_lines = GetLines();
    if (!old_lines) return;
    const unsigned int new_lines = (value & mask) | (*old_lines & ~mask);
    Log(kLogDebug, "lines changed: %04o => (%04o/%04o) => %04o", *old_lines, mask, value, new_lines);
    if (line_io_.SetLines(native_handle(), new_lines) != 0)
        ReportLineError(errors_.set, "Cannot set signal lines");
}

void RealSerialPort::SendBreak(bool on) {
    Log(kLogDebug, "send break: %d", on ? 1 : 0);
    // A held condition that the peer ends with BREAK OFF, not a timed pulse.
    line_io_.SetBreak(native_handle(), on);
}

void RealSerialPort::Flush(uint8_t kind) {
    Log(kLogDebug, "flush: %d", kind);
    switch (kind) {
        case kFlushInput:
            tcflush(native_handle(), TCIFLUSH);
            break;
        case kFlushOutput:
            tcflush(native_handle(), TCOFLUSH);
            break;
        case kFlushBoth:
            tcflush(native_handle(), TCIOFLUSH);
            break;
        default:
            break;
    }
}

void RealSerialPort::PollLines(unsigned int milliseconds, LinesCallback callback) {
    // A newer poll or a cancel makes an older handler stale, even one that
    // already fired and waits in the queue: only the latest poll calls back.
    // The generation is shared with the handler, which may run after the port
    // is gone; the destructor's cancel then tells it to leave `this` alone.
    const uint64_t poll = ++*poll_generation_;
    poll_timer.expires_after(std::chrono::milliseconds(milliseconds));
    poll_timer.async_wait([this, poll, generation = poll_generation_,
                           callback = std::move(callback)](const std::error_code& error) {
        if (error == asio::error::operation_aborted || poll != *generation) return;
        callback(GetLines());
    });
}

void RealSerialPort::CancelPoll() {
    ++*poll_generation_;
    poll_timer.cancel();
}

}  // namespace kovrel
