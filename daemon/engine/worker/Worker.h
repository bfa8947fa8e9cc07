#pragma once
// The base of every worker: one running connection's event loop and its
// serial side. It opens (and reopens) the port, applies the serial settings,
// reads, cuts what it reads into packets by the connection's rules and queues
// network data for the port, writing it as the device takes it. Subclasses
// add the network side: they get packets through WriteFromSerial and hand
// received data to WriteToSerial.
//
// A device that goes away (its reads end, or it hangs up while they are
// held: unplugged, powered off) is closed at once, what it sent last goes out
// as a packet of its own, and it is opened again by its path about every
// second until it is back, with the settings it had; the network side stays,
// and what peers send meanwhile is dropped. A pseudo-terminal that hung up is
// never opened again by a path that still leads to its number (see
// TerminalReuseGuard). A virtual port that cannot be made anew is retried the
// same way.
//
// Threads: the connection constructs the worker, opens its network side
// (OpenNetwork) and its port (OpenPortBeforeRun: the open with the port's
// settings) and destroys it on the main thread while the workloop is not
// running; everything else, the port's first read and write included, runs on
// the workloop's thread, so the worker has no lock of its own. The connection's
// mutex guards its parameters: the worker takes it only to copy them (and
// holds it while UpdateSerialSettings reconfigures the port). The byte
// counters are atomics for the statistics.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <pugixml.hpp>

#include "engine/params/ConnectionParams.h"
#include "engine/log/Guarded.h"
#include "engine/log/Loggable.h"
#include "engine/serial/SerialLineErrors.h"
#include "engine/serial/SerialPort.h"
#include "engine/worker/PacketTimer.h"
#include "engine/worker/PortRetry.h"
#include "engine/worker/ReadBuffer.h"
#include "engine/log/RepeatedErrorLog.h"
#include "engine/worker/SerialQueueHold.h"
#include "engine/worker/SerialWriteQueue.h"
#include "engine/worker/TerminalReuseGuard.h"

namespace kovrel {

class Connection;

class Worker : public virtual Loggable {
public:
    // Bytes waiting for a delimiter are sent anyway once this many are buffered.
    static constexpr size_t kReadBufferLimit = 32 * 1024;
    // At and above its mark the serial write queue takes no more from stream
    // peers: they are not read, so TCP holds the sender back. The mark is
    // about a quarter second of the device's speed within these bounds,
    // whatever set that speed; a pseudo-terminal, whose baud rate means
    // nothing, keeps the virtual mark.
    static constexpr size_t kMinSerialQueueMark = 512;
    static constexpr size_t kMaxSerialQueueMark = 64 * 1024;
    static constexpr size_t kVirtualSerialQueueMark = 64 * 1024;
    // The most a terminal may hold back before freeing room for its writer (about 10 bits a byte at its
    // speed).
    static constexpr size_t kDeviceRoomStep = 4096;
    // Port actions waiting behind data: at the mark peers are not read; above
    // the limit (which only input that cannot be held back reaches) an action is refused.
    static constexpr size_t kSerialActionMark = 1024;
    static constexpr size_t kSerialActionLimit = 4096;
    // How often a device whose reads are held is checked for a hang-up.
    static constexpr std::chrono::milliseconds kHangUpCheck{200};

    explicit Worker(Connection* connection);
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const char* Name() const override;

    // Opens the sockets the network side cannot serve without, before the
    // workloop's thread exists: empty when it may start, else why it cannot.
    virtual std::string OpenNetwork() { return {}; }

    // Opens the port, unless it opens on demand, before the workloop's thread
    // exists, so that a start can fail with the reason: empty when it may
    // start, else why the port cannot be opened. The port has its settings
    // then; nothing is read or written until Run puts it to use.
    std::string OpenPortBeforeRun();

    // The first task on the workloop: puts the port to use (opening it unless
    // on demand or open already) and starts the network side. Empty when the
    // worker runs, else why it could not start. It throws only when telling
    // why fails (out of memory while logging, say): the caller takes that as
    // the reason.
    std::string Run();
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

    // Bytes asked for by each serial read unless a subclass asks for more.
    static constexpr size_t kSerialReadSize = 4000;

    asio::io_context workloop;               // run by the connection's thread
    std::atomic<uint64_t> bytes_read{0};     // from the serial port
    std::atomic<uint64_t> bytes_written{0};  // to the serial port
    std::atomic<uint64_t> bytes_dropped{0};  // network data that never reached the port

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
    // Called once the serial write queue is below its mark after SerialQueueOverMark found it at the mark.
    virtual void OnSerialQueueBelowMark() {}
    // Bytes asked for by each serial read.
    virtual size_t SerialReadSize() const { return kSerialReadSize; }

    // Opens or reopens the serial side; a failure leaves it as it was and
    // returns why, else the result is empty.
    std::string OpenSerialPort();
    // Opens the serial side for the first peer of an on-demand connection,
    // at once or when the pause after the last attempt ends; a device that is
    // not there is tried again until it is, or until the port closes.
    void OpenSerialPortForPeers();
    // Closes the serial side and gives up a device that went away.
    void CloseSerialPort();

    // Queues `data` for the port without waiting; false (all dropped, counted)
    // when it does not fit. Without a port it is dropped and counted.
    bool WriteToSerial(const uint8_t* data, size_t length);
    // True while the serial write queue is at its mark (bytes or actions):
    // stream peers are not read then, and OnSerialQueueBelowMark follows.
    bool SerialQueueOverMark() { return hold_.Over(); }
    size_t SerialQueueMark() const { return hold_.mark(); }
    // Moves the mark to the device's speed and keeps the device's settings
    // for its return; called after every change of the device's settings.
    void FollowDeviceSettings();
    // The most bytes the serial write queue takes; a worker whose senders are
    // held back at the mark lends room for the reads already under way.
    virtual size_t SerialQueueLimit() const { return SerialWriteQueue::kLimit; }
    // Runs `action` once the bytes queued before it are handed over or
    // dropped (also when the port closes or fails); at once when none wait.
    void QueueSerialAction(std::function<void()> action);
    // Bytes waiting for the device.
    size_t SerialQueueSize() const { return write_queue_.size(); }
    // Discards the bytes waiting for the device (counted as dropped) and the
    // serial bytes read and not yet handed to the network side.
    void PurgeSerialQueue();
    void PurgeSerialInput();
    // While held, the serial port is not read: the network side cannot take
    // more, so the device (or the application) waits as on a slow line.
    void HoldSerialReads(bool hold);

    // Calls `read` with the connection's parameters under its mutex; `read`
    // copies what it needs.
    template <typename Read>
    auto WithParams(Read read) const {
        std::lock_guard<std::mutex> lock(ParamsMutex());
        return read(Params());
    }

    Connection* const connection;  // the owner; not owned
    // Failed changes of the device's settings: requests from a peer or an
    // update may repeat them without end, so repeats are summarised.
    RepeatedErrorLog settings_errors_;

private:
    std::mutex& ParamsMutex() const;
    const ConnectionParams& Params() const;

    void StartSerialRead();
    void OnSerialRead(uint64_t port_generation, const std::error_code& error, size_t n);
    void ReadWhatIsWaiting();
    void Packetise(const PacketSettings& rules);
    void FlushToNetwork(size_t n);
    void FlushOnTimer(const char* which);
    void ResumeAfterFault(const char* what);
    void ResetBothTimers();
    void ReplacePort(std::unique_ptr<SerialPort> next);
    // A new port of the configured kind, not opened yet.
    std::unique_ptr<SerialPort> NewPort();
    // Whether the connection is configured for a virtual port (the port in
    // hand, if any, says what it is itself).
    bool ConfiguredVirtual() const;
    SerialSettings ConfiguredSettings() const;
    // A new port of the configured kind with `settings` on it: open unless
    // that failed, when its Failure() says why. A quiet open leaves telling
    // the failure to the caller.
    std::unique_ptr<SerialPort> OpenPort(const SerialSettings& settings, bool quiet);
    // The reads of the port in use ended with `error`: a virtual port whose
    // applications all closed it is made anew; a device that went away is let go.
    void OnPortReadEnded(const std::error_code& error);
    // Lets go of a port that went away and tries it again until it is back
    // (unless it can never come back).
    void PortGone(const std::string& reason);
    // Hands the bytes read and not yet sent to the network side as one packet.
    void SendWhatWasRead();
    // One attempt of the retry; nothing once the port is in use.
    std::optional<PortRetry::Failure> AttemptOpen();
    // While reads are held, checks now and then whether the device hung up.
    void WatchForHangUp();
    void OnHangUpCheck(const std::error_code& error);
    // Runs `action`; what it throws is logged (if it can be), never passed on.
    template <typename Action>
    void Guarded(const char* what, Action action) noexcept {
        run_guarded(action, [this, what](const char* why) { TellFault(what, why); });
    }
    void TellFault(const char* what, const char* why) const noexcept;
    // Puts the settings on `port`; each refused one is logged.
    void ApplySerialSettings(SerialPort& port, const SerialSettings& settings);
    // Starts using the port just put in place (its settings are on it already): reads and writes it.
    void StartUsingPort();

    void DrainWriteQueue();
    void WaitForDevice();
    void OnDeviceWritable(uint64_t port_generation, const std::error_code& error);
    void ArmWriteDeadline();
    // How long the device may take nothing before what waits for it is dropped.
    std::chrono::milliseconds StallLimit() const;
    void OnWriteDeadline(const std::error_code& error);
    void DeviceTook(size_t n);
    void WriteFailed(int error);
    void DropQueued(size_t n);
    // Drops every queued byte; the actions queued behind them still run.
    void DiscardQueued();
    void RunDueActions();
    void ForgetWriteWatch();
    bool PortHungUp() const;

    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<SerialPort> opened_early_;  // by OpenPortBeforeRun, until Run puts it to use
    ReadBuffer read_buffer;
    PacketTimer pause_timer;
    PacketTimer wait_timer;

    SerialWriteQueue write_queue_;
    SerialQueueHold hold_;  // stream peers held back by the queue
    // A second descriptor of the port, only to learn when the device takes
    // data again; made at the first write the device refuses.
    std::unique_ptr<asio::posix::stream_descriptor> write_watch_;
    asio::steady_timer write_deadline_;  // drops what the device did not take in time
    RepeatedErrorLog write_errors_;
    RepeatedErrorLog refusals_;
    RepeatedErrorLog action_refusals_;
    SerialLineErrors line_errors_;  // of every port the connection opens in its run
    PortRetry port_retry_;          // while the port is gone or missing
    TerminalReuseGuard terminal_guard_{*this};
    asio::steady_timer hangup_watch_;  // see WatchForHangUp
    bool hangup_watch_armed_ = false;
    // A device's settings when they last changed, which it gets back when it
    // returns after going away: its tty, and with it what was set, is gone.
    std::optional<SerialSettings> resume_settings_;
    SerialWriteQueue::Clock::time_point device_took_{};  // when the device last took bytes
    bool write_wait_pending_ = false;                    // the one write in flight: a wait for the device
    bool deadline_armed_ = false;
    bool port_hung_up_ = false;  // writes fail until the port is replaced
    bool port_in_use_ = false;   // the port in place is read and written

    uint64_t port_generation_ = 0;  // changes whenever port_ does
    uint64_t closed_through_ = 0;   // the last port closed with its session: late reads up to it are dropped
    bool read_pending_ = false;     // at most one read into read_buffer at a time
    bool reads_held_ = false;       // see HoldSerialReads
    bool flushing_ = false;         // read_buffer is being handed out: no new read may move it
    size_t delimiter_scanned_ = 0;  // leading buffered bytes known to hold no delimiter...
    uint8_t scanned_for_ = 0;       // ...of this value
};

}  // namespace kovrel
