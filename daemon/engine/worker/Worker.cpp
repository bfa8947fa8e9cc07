#include "engine/worker/Worker.h"

#include <poll.h>
#include <termios.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "engine/connection/Connection.h"
#include "engine/serial/BaudRates.h"

namespace kovrel {
namespace {

std::error_code system_error(int value) {
    return {value, asio::system_category()};
}

// Bytes that fall due this close after the last round are dropped in the
// next: a flood of tiny datagrams, each queued apart, would otherwise wake
// the loop for every one of them.
constexpr std::chrono::milliseconds kDropRound(100);

}  // namespace

Worker::Worker(Connection* owner)
    : connection(owner),
      settings_errors_(workloop, *this, "Failed to change the port's settings"),
      pause_timer(workloop),
      wait_timer(workloop),
      hold_(write_queue_, kVirtualSerialQueueMark, kSerialActionMark, [this] { OnSerialQueueBelowMark(); }),
      write_deadline_(workloop),
      write_errors_(workloop, *this, "Failed to write to serial port"),
      refusals_(workloop, *this, "Serial write queue full"),
      action_refusals_(workloop, *this, "Serial action queue full"),
      line_errors_(workloop, *this),
      port_retry_(workloop, *this, [this] { return AttemptOpen(); }),
      hangup_watch_(workloop) {}

Worker::~Worker() {
    // Close first, so no pending read can outlive the buffer it reads into.
    ForgetWriteWatch();
    port_.reset();
}

const char* Worker::Name() const {
    return connection->Name();
}

std::mutex& Worker::ParamsMutex() const {
    return connection->Mutex();
}

const ConnectionParams& Worker::Params() const {
    return connection->ParamsLocked();
}

std::string Worker::Run() {
    try {
        if (opened_early_) {
            ReplacePort(std::move(opened_early_));
            StartUsingPort();
        } else if (!port_ && !WithParams([](const ConnectionParams& params) { return params.on_demand; })) {
            OpenSerialPort();
        }
        Start();
        return {};
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to start: %s", e.what());
        return fmt::format("cannot start: {}", e.what());
    } catch (...) {
        Log(kLogErr, "Failed to start: %s", "unknown exception");
        return "cannot start: unknown exception";
    }
}

void Worker::StopWorkloop() {
    Log(kLogInfo, "Stopping workloop");
    // The loop stops whatever fails on the way, or the connection's stop would wait for ever.
    Guarded("stop the network side", [this] { Stop(); });
    Guarded("close the serial port", [this] { CloseSerialPort(); });
    Guarded("flush the error summaries", [this] {
        write_errors_.Flush();
        refusals_.Flush();
        settings_errors_.Flush();
        action_refusals_.Flush();
        line_errors_.Flush();
        port_retry_.Flush();
    });
    workloop.stop();
    Log(kLogInfo, "Workloop stopped");
}

void Worker::HoldSerialReads(bool hold) {
    reads_held_ = hold;
    if (hold) {
        WatchForHangUp();
    } else {
        StartSerialRead();
    }
}

void Worker::StartSerialRead() {
    if (!port_ || read_pending_ || flushing_ || reads_held_) return;
    read_pending_ = true;
    // The waiting read asks for one terminal's piece; a stream takes the rest
    // of a burst once it flows (ReadWhatIsWaiting). An idle connection so
    // keeps only a small buffer.
    const size_t size = std::min(SerialReadSize(), kSerialReadSize);
    uint8_t* space = read_buffer.Prepare(size);
    port_->async_read_some(asio::buffer(space, size),
                           [this, generation = port_generation_](const std::error_code& error, size_t n) {
                               OnSerialRead(generation, error, n);
                           });
}

void Worker::OnSerialRead(uint64_t port_generation, const std::error_code& error, size_t n) {
    try {
        read_pending_ = false;
        const bool current = port_ && port_generation == port_generation_;
        if (error) {
            if (!current || error == asio::error::operation_aborted) {
                // The port that was read is gone or the read was cancelled:
                // the port in use now (if any) gets its one read.
                StartSerialRead();
            } else if (error.value() == EIO || error == asio::error::eof) {
                OnPortReadEnded(error);
            } else {
                CheckError(error, "Failed to read from serial port");
            }
            return;
        }
        // Bytes read before their port went away are still the device's data:
        // they go at once, as a packet of their own, since a packet the old
        // device began must never be joined to the bytes of a returned one.
        // A port closed for lack of peers ended its session: nobody takes them.
        read_buffer.Commit(n);
        bytes_read += n;
        Log(kLogDebug, "Read %zd bytes (buffer: %zd)", n, read_buffer.capacity());
        if (current) {
            ReadWhatIsWaiting();
            Packetise(WithParams([](const ConnectionParams& params) { return params.packets; }));
        } else if (port_generation <= closed_through_) {
            PurgeSerialInput();  // the closing dropped what was read before: these are all that wait
        } else {
            SendWhatWasRead();
        }
        StartSerialRead();
    } catch (const std::exception& e) {
        ResumeAfterFault(e.what());
    } catch (...) {
        ResumeAfterFault("unknown exception");
    }
}

void Worker::TellFault(const char* what, const char* why) const noexcept {
    try {
        Log(kLogErr, "Failed to %s: %s", what, why);
    } catch (...) {
        // Nothing more can be said.
    }
}

void Worker::ReadWhatIsWaiting() {
    // A pseudo-terminal hands over at most 4 KiB per read: a stream takes what
    // else is there now, so one send carries it. Errors are left to the next
    // asynchronous read.
    const size_t limit = SerialReadSize();
    if (limit <= kSerialReadSize) return;
    // Less room than a piece of the terminal's would make a read of a few bytes.
    while (read_buffer.size() + kSerialReadSize <= limit) {
        const size_t room = limit - read_buffer.size();
        uint8_t* space = read_buffer.Prepare(room);
        const ssize_t got = ::read(port_->native_handle(), space, room);
        if (got <= 0) break;
        read_buffer.Commit(static_cast<size_t>(got));
        bytes_read += static_cast<size_t>(got);
    }
}

void Worker::ResumeAfterFault(const char* what) {
    // The port must not be abandoned because one packet could not be sent.
    flushing_ = false;
    Log(kLogErr, "Serial read failed: %s", what);
    Guarded("read from the serial port", [this] { StartSerialRead(); });
}

void Worker::Packetise(const PacketSettings& rules) {
    flushing_ = true;
    if (rules.pause == 0 && rules.wait == 0 && rules.bytes == 0 && !rules.delimiter) {
        FlushToNetwork(read_buffer.size());
        flushing_ = false;
        return;
    }
    if (rules.pause > 0 && !pause_timer.Running()) {
        FlushToNetwork(read_buffer.size());
        pause_timer.Start(rules.pause, [this] { FlushOnTimer("pause timer fired"); });
    }
    const bool pending = rules.wait > 0 && !read_buffer.empty();
    if (rules.bytes > 0) {
        while (read_buffer.size() >= rules.bytes) {
            FlushToNetwork(rules.bytes);
            ResetBothTimers();
        }
    }
    if (rules.delimiter) {
        const uint8_t delimiter = *rules.delimiter;
        if (delimiter != scanned_for_) delimiter_scanned_ = 0;
        scanned_for_ = delimiter;
        while (read_buffer.size() > delimiter_scanned_) {
            const uint8_t* start = read_buffer.data();
            const void* found =
                std::memchr(start + delimiter_scanned_, delimiter, read_buffer.size() - delimiter_scanned_);
            if (found == nullptr) {
                delimiter_scanned_ = read_buffer.size();
                break;
            }
            FlushToNetwork(static_cast<size_t>(static_cast<const uint8_t*>(found) - start) + 1);
            ResetBothTimers();
        }
    }
    if (pending && !wait_timer.Running())
        wait_timer.Start(rules.wait, [this] { FlushOnTimer("wait timer fired"); });
    if (read_buffer.size() >= kReadBufferLimit) {
        // A delimiter that never comes must not hold memory without limit.
        FlushToNetwork(read_buffer.size());
        ResetBothTimers();
    }
    flushing_ = false;
}

void Worker::FlushToNetwork(size_t n) {
    n = std::min(n, read_buffer.size());
    // The packet leaves the buffer even when sending it throws, so a packet
    // that cannot be sent is not offered again with every later read.
    struct Consume {
        Worker& worker;
        size_t n;
        ~Consume() {
            worker.read_buffer.Consume(n);
            worker.delimiter_scanned_ -= std::min(worker.delimiter_scanned_, n);
        }
    } consume{*this, n};
    WriteFromSerial(read_buffer.data(), n);
}

void Worker::FlushOnTimer(const char* which) {
    try {
        Log(kLogDebug, "%s", which);
        flushing_ = true;
        FlushToNetwork(read_buffer.size());
        flushing_ = false;
        StartSerialRead();  // in case the network side reopened the port meanwhile
    } catch (const std::exception& e) {
        ResumeAfterFault(e.what());
    } catch (...) {
        ResumeAfterFault("unknown exception");
    }
}

void Worker::ResetBothTimers() {
    ResetPauseTimer();
    ResetWaitTimer();
}

bool Worker::WriteToSerial(const uint8_t* data, size_t length) {
    if (length == 0) return true;
    if (!port_) {
        DropQueued(length);  // nowhere to go, now or later
        return true;
    }
    Log(kLogVerbose, "writing %zd bytes", length);
    if (write_queue_.empty() && !port_hung_up_) {
        // Nothing waits: hand the data to the device at once.
        ssize_t n;
        do n = ::write(port_->native_handle(), data, length);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN) {
            WriteFailed(errno);
            DropQueued(length);
            return true;
        }
        if (n > 0) {
            DeviceTook(static_cast<size_t>(n));
            data += n;
            length -= static_cast<size_t>(n);
            if (length == 0) return true;
        }
    }
    if (!write_queue_.Push(data, length, SerialWriteQueue::Clock::now(), SerialQueueLimit())) {
        bytes_dropped += length;
        refusals_.Report(system_error(ENOBUFS), "Serial write queue full, %zu bytes dropped", length);
        return false;
    }
    WaitForDevice();
    return true;
}

void Worker::QueueSerialAction(std::function<void()> action) {
    if (write_queue_.empty()) {
        action();
        return;
    }
    if (write_queue_.ActionCount() >= kSerialActionLimit) {
        action_refusals_.Report(system_error(ENOBUFS), "Serial action queue full, action dropped");
        return;
    }
    write_queue_.PushAction(std::move(action));
}

void Worker::PurgeSerialQueue() {
    DiscardQueued();
}

void Worker::PurgeSerialInput() {
    read_buffer.Consume(read_buffer.size());
    delimiter_scanned_ = 0;
    ResetBothTimers();
}

void Worker::DrainWriteQueue() {
    RunDueActions();
    while (port_ && !write_queue_.empty()) {
        // Bytes behind an action wait until it has run.
        size_t allowed = write_queue_.BytesBeforeNextAction();
        const auto [first, first_size] = write_queue_.First();
        const auto [second, second_size] = write_queue_.Second();
        iovec pieces[2] = {{const_cast<uint8_t*>(first), std::min(first_size, allowed)}, {nullptr, 0}};
        allowed -= pieces[0].iov_len;
        if (allowed > 0) pieces[1] = {const_cast<uint8_t*>(second), std::min(second_size, allowed)};
        const ssize_t n = ::writev(port_->native_handle(), pieces, pieces[1].iov_len > 0 ? 2 : 1);
        if (n > 0) {
            write_queue_.Consume(static_cast<size_t>(n));
            DeviceTook(static_cast<size_t>(n));
            RunDueActions();
            // A short write means the device is full: asking again would
            // only be refused, so wait for room (the wait sees room that
            // appeared meanwhile).
            if (static_cast<size_t>(n) < pieces[0].iov_len + pieces[1].iov_len) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            WriteFailed(errno);
            DiscardQueued();
        }
        break;
    }
    WaitForDevice();
    hold_.Check();
}

bool Worker::PortHungUp() const {
    // The last application closed a virtual port (or the device went away)
    // and the read side has not replaced the port yet. Bytes written now
    // would vanish with the old terminal, so they wait: a virtual port's new
    // terminal takes them, while a device that went away is let go and they
    // are dropped with it; the age limit drops them if neither comes.
    pollfd watch{port_->native_handle(), POLLOUT, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP) != 0;
}

void Worker::WaitForDevice() {
    if (!port_ || write_queue_.empty()) return;
    // A hung-up port reports itself writable for ever: waiting on it would spin.
    if (!write_wait_pending_ && !port_hung_up_) {
        if (!write_watch_) {
            const int fd = ::dup(port_->native_handle());
            if (fd < 0) {
                // Without a way to wait, the age limit still empties the queue.
                write_errors_.Report(system_error(errno), "Failed to write to serial port");
            } else {
                write_watch_ = std::make_unique<asio::posix::stream_descriptor>(workloop, fd);
            }
        }
        if (write_watch_) {
            write_wait_pending_ = true;
            write_watch_->async_wait(asio::posix::stream_descriptor::wait_write,
                                     [this, generation = port_generation_](const std::error_code& error) {
                                         OnDeviceWritable(generation, error);
                                     });
        }
    }
    ArmWriteDeadline();
}

void Worker::OnDeviceWritable(uint64_t port_generation, const std::error_code& error) {
    try {
        // A wait on a port that has gone was forgotten with its descriptor.
        if (port_generation != port_generation_ || error == asio::error::operation_aborted) return;
        write_wait_pending_ = false;
        if (error) {
            write_errors_.Report(error, "Failed to write to serial port");
            DiscardQueued();
            return;
        }
        if (PortHungUp()) {
            port_hung_up_ = true;
            return;
        }
        DrainWriteQueue();
    } catch (const std::exception& e) {
        Log(kLogErr, "Serial write failed: %s", e.what());
    }
}

void Worker::ArmWriteDeadline() {
    if (deadline_armed_ || write_queue_.empty() || !port_) return;
    deadline_armed_ = true;
    // Bytes go only once the device has taken nothing for the whole limit:
    // a slow device that keeps taking data loses none. The deadline is when
    // the oldest waiting byte falls due, a round from now at the soonest.
    const auto since = std::max(write_queue_.OldestQueued(), device_took_);
    write_deadline_.expires_at(std::max(since + StallLimit(), SerialWriteQueue::Clock::now() + kDropRound));
    write_deadline_.async_wait([this](const std::error_code& error) { OnWriteDeadline(error); });
}

void Worker::OnWriteDeadline(const std::error_code& error) {
    try {
        deadline_armed_ = false;
        if (error || !port_) return;
        // Room may have come without a wake-up (a terminal frees it when its
        // reader catches up, not when the writer is told): ask once more
        // before calling the device stalled.
        if (!port_hung_up_ && !write_queue_.empty()) DrainWriteQueue();
        if (!port_) return;
        const auto cutoff = SerialWriteQueue::Clock::now() - StallLimit();
        const size_t dropped = device_took_ <= cutoff ? write_queue_.DropQueuedBefore(cutoff) : 0;
        if (dropped > 0) {
            // The first drop of a stall is logged; later ones are summarised.
            DropQueued(dropped);
            write_errors_.Report(system_error(EIO), "Failed to write to serial port, %zu bytes dropped",
                                 dropped);
        }
        RunDueActions();
        ArmWriteDeadline();
        hold_.Check();
    } catch (const std::exception& e) {
        Log(kLogErr, "Serial write failed: %s", e.what());
    }
}

std::chrono::milliseconds Worker::StallLimit() const {
    std::chrono::milliseconds limit(port_->timeout_ms);
    // A pseudo-terminal frees room for its writer only a few KiB at a time,
    // as its reader catches up: a device that keeps taking data at its speed
    // may take nothing visible for that long, which is no stall.
    termios settings{};
    if (::tcgetattr(port_->native_handle(), &settings) == 0) {
        const auto rate = baud_rate_for_speed(cfgetospeed(&settings));
        if (rate && *rate > 0)
            limit += std::chrono::milliseconds(uint64_t{kDeviceRoomStep} * 10 * 1000 / *rate);
    }
    return limit;
}

void Worker::DeviceTook(size_t n) {
    bytes_written += n;
    device_took_ = SerialWriteQueue::Clock::now();
}

void Worker::WriteFailed(int error) {
    write_errors_.Report(system_error(error), "Failed to write to serial port");
}

void Worker::DropQueued(size_t n) {
    bytes_dropped += n;
}

void Worker::DiscardQueued() {
    DropQueued(write_queue_.Clear());
    // Settings, lines and answers queued behind the bytes are not lost with them.
    RunDueActions();
    hold_.Check();
}

void Worker::RunDueActions() {
    SerialWriteQueue::Action action;
    while (write_queue_.TakeDueAction(action)) action();
}

void Worker::ForgetWriteWatch() {
    write_wait_pending_ = false;
    if (!write_watch_) return;
    // Released, not closed through asio: the descriptor shares its file
    // description with the port, whose settings must stay as they are.
    std::error_code ignored;
    write_watch_->cancel(ignored);
    const int fd = write_watch_->release();
    if (fd >= 0) ::close(fd);
    write_watch_.reset();
}

}  // namespace kovrel
