#pragma once
// The serial side of one connection: a real device or a virtual port. Made,
// used and destroyed on its worker's event loop only (or on the thread that
// starts the worker, before the loop's thread exists); it holds no lock.
// The descriptor and the actual settings are read through the asio base.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include "engine/log/Loggable.h"

namespace kovrel {

class SerialPort : public Loggable, public asio::serial_port {
public:
    // A poll's lines; nothing when they could not be read.
    using LinesCallback = std::function<void(std::optional<unsigned int> lines)>;

    // Flush kinds.
    static constexpr uint8_t kFlushInput = 1;
    static constexpr uint8_t kFlushOutput = 2;
    static constexpr uint8_t kFlushBoth = 3;

    SerialPort(asio::io_context& loop, std::string path, uint32_t timeout_ms);
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const char* Name() const override { return path.c_str(); }
    // A pseudo-terminal the daemon made and publishes, rather than a device opened by its path.
    virtual bool IsVirtual() const { return false; }

    // Runs on the open port before anyone else can open it.
    using Prepare = std::function<void(SerialPort& port)>;

    // Opens the port once; `prepare`, when given, runs on it first. A virtual
    // port's link appears only after that, so an application that opens it
    // finds the port prepared. False (after an err line) when the port cannot
    // be used; a throwing `prepare` leaves it unpublished.
    bool Open(const Prepare& prepare = nullptr);
    // Why the last step failed, as a failure reply gives it; empty until one fails.
    const std::string& Failure() const { return failure_; }
    // The failed step and its error, apart, for a caller that summarises repeats.
    const std::string& FailedStep() const { return failed_step_; }
    const std::error_code& FailureError() const { return failure_error_; }
    // Judges a device's descriptor as soon as it is open, before anything is
    // read, written or set on it: an error refuses it, and it is closed untouched.
    using Vet = std::function<std::error_code(int fd)>;
    void SetVet(Vet vet) { vet_ = std::move(vet); }
    // Failures are kept but not logged: the caller of a repeated open
    // summarises them instead of logging every one.
    void SetQuiet(bool quiet) { quiet_ = quiet; }
    // The TIOCM_* bits of the modem lines (0 where there are none); nothing
    // when the device's cannot be read, which is not the same as all off.
    virtual std::optional<unsigned int> GetLines() { return 0; }
    // Sets the lines in `mask` to the bits of `value`; the others keep their state.
    virtual void SetLines(unsigned int /*mask*/, unsigned int /*value*/) {}
    // Sets (true) or clears (false) the break condition.
    virtual void SendBreak(bool /*on*/) {}
    // Discards queued data: kFlushInput, kFlushOutput or kFlushBoth.
    virtual void Flush(uint8_t /*kind*/) {}
    // Reads the lines once after `milliseconds` and hands them to `callback`.
    virtual void PollLines(unsigned int /*milliseconds*/, LinesCallback /*callback*/) {}
    // Drops a pending poll without calling its callback.
    virtual void CancelPoll() {}

    // Logs the failed step with the current errno and returns it as an error
    // of the event library's system category, like its own errors.
    std::error_code ReportErrno(const char* message);

    const std::string path;     // device or link path; the log tag
    const uint32_t timeout_ms;  // how long queued data may wait for this port

protected:
    // The two steps of Open: the descriptor, then making the port reachable
    // (a virtual port's link). Each logs and keeps its failure.
    virtual bool OpenDescriptor() = 0;
    virtual bool Publish() { return true; }

    // Logs `message` with `error` (0 counts as an input/output error, since
    // a failed step must never read as success), keeps both as the failure
    // and returns the error.
    std::error_code ReportError(int error, const char* message);
    // Logs a failed step (unless quiet) and returns true; false for success.
    bool CheckStep(const std::error_code& error, const char* message);
    bool quiet() const { return quiet_; }
    const Vet& vet() const { return vet_; }

    std::string failure_;

private:
    std::string failed_step_;
    std::error_code failure_error_;
    bool quiet_ = false;
    Vet vet_;
};

}  // namespace kovrel
