#pragma once
// The base of every worker: one running connection's event loop and its
// serial side. It opens (and reopens) the port, applies the serial settings,
// reads, cuts what it reads into packets by the connection's rules and writes
// network data to the port within the write time limit. Subclasses add the
// network side: they get packets through WriteFromSerial and hand received
// data to WriteToSerial.
//
// Threads: the connection constructs and destroys the worker on the main
// thread while the workloop is not running; everything else runs on the
// workloop's thread, so the worker has no lock of its own. The connection's
// mutex guards its parameters: the worker takes it only to copy them (and
// holds it while UpdateSerialSettings reconfigures the port). The byte
// counters are atomics for the statistics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/io_context.hpp>
#include <pugixml.hpp>

#include "engine/params/ConnectionParams.h"
#include "engine/log/Loggable.h"
#include "engine/serial/SerialPort.h"
#include "engine/worker/PacketTimer.h"
#include "engine/worker/ReadBuffer.h"

namespace kovrel {

class Connection;

class Worker : public virtual Loggable {
public:
    // Bytes waiting for a delimiter are sent anyway once this many are buffered.
    static constexpr size_t kReadBufferLimit = 32 * 1024;

    explicit Worker(Connection* connection);
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const char* Name() const override;

    // The first task on the workloop: opens the port (unless on demand) and
    // starts the network side.
    void Run();
    // The last task: stops the network side, closes the port, stops the loop.
    void StopWorkloop();

    // Update tasks, run on the workloop after a parameter change.
    void ResetPauseTimer() { pause_timer.Reset(); }
    void ResetWaitTimer() { wait_timer.Reset(); }
    void UpdateSerialSettings();

    // Writes the worker's own part of the statistics into `stat`.
    virtual void DescribeStatus(pugi::xml_node stat) = 0;

    // The open port, or null while the serial side is closed.
    SerialPort* port() const { return port_.get(); }

    asio::io_context workloop;               // run by the connection's thread
    const size_t read_size = 4000;           // bytes asked for by each serial read
    std::atomic<uint64_t> bytes_read{0};     // from the serial port
    std::atomic<uint64_t> bytes_written{0};  // to the serial port

protected:
    // The network side.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // One packet of serial bytes; `data` is valid only during the call (it
    // points into the read buffer) and `length` may be 0 when a timer fires
    // on an empty buffer.
    virtual void WriteFromSerial(const uint8_t* data, size_t length) = 0;
    virtual void OnSerialPortOpened() {}
    virtual void OnSerialPortClosing() {}

    // Opens or reopens the serial side; a failure leaves it as it was.
    void OpenSerialPort();
    void CloseSerialPort();
    void ApplySerialSettings(const SerialSettings& settings);

    // Writes all of `data`, waiting while the device accepts nothing, for at
    // most the port's time limit (then EIO). Blocks the workloop meanwhile.
    // Without a port the data is dropped.
    std::error_code WriteToSerial(const uint8_t* data, size_t length);

    // Calls `read` with the connection's parameters under its mutex; `read`
    // copies what it needs.
    template <typename Read>
    auto WithParams(Read read) const {
        std::lock_guard<std::mutex> lock(ParamsMutex());
        return read(Params());
    }

    Connection* const connection;  // the owner; not owned

private:
    std::mutex& ParamsMutex() const;
    const ConnectionParams& Params() const;

    void StartSerialRead();
    void OnSerialRead(uint64_t port_generation, const std::error_code& error, size_t n);
    void Packetise(const PacketSettings& rules);
    void FlushToNetwork(size_t n);
    void FlushOnTimer(const char* which);
    void ResetBothTimers();
    void ReplacePort(std::unique_ptr<SerialPort> next);

    std::unique_ptr<SerialPort> port_;
    ReadBuffer read_buffer;
    PacketTimer pause_timer;
    PacketTimer wait_timer;

    uint64_t port_generation_ = 0;  // changes whenever port_ does
    bool read_pending_ = false;     // at most one read into read_buffer at a time
    bool flushing_ = false;         // read_buffer is being handed out: no new read may move it
    size_t delimiter_scanned_ = 0;  // leading buffered bytes known to hold no delimiter...
    uint8_t scanned_for_ = 0;       // ...of this value
};

}  // namespace kovrel
