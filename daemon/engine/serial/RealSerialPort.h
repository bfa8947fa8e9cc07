#pragma once
// A serial device opened by its path: non-blocking, raw, with modem lines,
// break, flush and delayed line reads.

#include <memory>

#include <asio/steady_timer.hpp>

#include "engine/serial/SerialLineErrors.h"
#include "engine/serial/SerialLineIo.h"
#include "engine/serial/SerialPort.h"

namespace kovrel {

class RealSerialPort final : public SerialPort {
public:
    // `line_errors` summarises failed modem-line ioctls beyond this port's
    // life (its connection's); without it the port keeps its own.
    RealSerialPort(asio::io_context& loop, std::string path, uint32_t timeout_ms,
                   SerialLineErrors* line_errors = nullptr);
    ~RealSerialPort() override;

    std::optional<unsigned int> GetLines() override;
    void SetLines(unsigned int mask, unsigned int value) override;
    void SendBreak(bool on) override;
    void Flush(uint8_t kind) override;
    void PollLines(unsigned int milliseconds, LinesCallback callback) override;
    void CancelPoll() override;

protected:
    bool OpenDescriptor() override;

private:
    // Logs a failed modem-line ioctl (errno) once, then summarises its repeats:
    // a peer's commands and the line poll can repeat it without end.
    static void ReportLineError(RepeatedErrorLog& errors, const char* message);

    SerialLineIo& line_io_;                         // the modem-line and break ioctls
    std::unique_ptr<SerialLineErrors> own_errors_;  // only when none was given
    SerialLineErrors& errors_;
    asio::steady_timer poll_timer;               // only for PollLines; one poll at a time
    std::shared_ptr<uint64_t> poll_generation_;  // the poll whose handler may still call back
};

}  // namespace kovrel
