// The serial port's life in Worker: opening it with its settings, putting
// it to use, letting it go when it goes away and using it again when it is
// back, and closing it.
#include <termios.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/connection/Connection.h"
#include "engine/log/Guarded.h"
#include "engine/serial/BaudRates.h"
#include "engine/serial/DeviceSettings.h"
#include "engine/serial/RealSerialPort.h"
#include "engine/serial/SerialWriteTimeout.h"
#include "engine/serial/TermiosSettings.h"
#include "engine/serial/VirtualSerialPort.h"
#include "engine/worker/Worker.h"

namespace kovrel {

std::string Worker::OpenPortBeforeRun() {
    const bool on_demand = WithParams([](const ConnectionParams& params) { return params.on_demand; });
    if (on_demand) {
        // Its first peer is held to the terminal the path leads to now.
        if (!ConfiguredVirtual()) terminal_guard_.Starting(Name());
        return {};
    }
    Log(kLogDebug, "Opening serial port");
    std::unique_ptr<SerialPort> port = OpenPort(ConfiguredSettings(), false);
    if (!port->is_open()) return port->Failure();
    opened_early_ = std::move(port);
    return {};
}

bool Worker::ConfiguredVirtual() const {
    return WithParams([](const ConnectionParams& params) { return params.virtual_port; });
}

std::unique_ptr<SerialPort> Worker::NewPort() {
    if (ConfiguredVirtual())
        return std::make_unique<VirtualSerialPort>(workloop, Name(), serial_write_timeout_ms());
    return std::make_unique<RealSerialPort>(workloop, Name(), serial_write_timeout_ms(), &line_errors_);
}

SerialSettings Worker::ConfiguredSettings() const {
    return WithParams([](const ConnectionParams& params) { return params.serial; });
}

std::unique_ptr<SerialPort> Worker::OpenPort(const SerialSettings& settings, bool quiet) {
    std::unique_ptr<SerialPort> port = NewPort();
    port->SetQuiet(quiet);
    // A device is judged as soon as it is open, before it is used or set up:
    // never somebody else's terminal (see TerminalReuseGuard).
    port->SetVet([this](int fd) {
        if (terminal_guard_.Vet(Name(), fd) == TerminalReuseGuard::Verdict::kOpen) return std::error_code();
        return std::make_error_code(std::errc::operation_canceled);
    });
    // The settings are in force before a virtual port's link appears: an
    // application that opens it at once finds them, and what it sets itself
    // afterwards stays, since the daemon changes the terminal only when told.
    port->Open([this, &settings](SerialPort& opened) { ApplySerialSettings(opened, settings); });
    port->SetQuiet(false);
    return port;
}

std::string Worker::OpenSerialPort() {
    Log(kLogDebug, "Opening serial port");
    std::unique_ptr<SerialPort> next = OpenPort(ConfiguredSettings(), false);
    if (!next->is_open()) return next->Failure();
    ReplacePort(std::move(next));
    StartUsingPort();
    return {};
}

void Worker::OpenSerialPortForPeers() {
    // A terminal that only a restart may open again is not tried for every peer.
    if (terminal_guard_.Check(Name()) == TerminalReuseGuard::Verdict::kNever) return;
    port_retry_.AttemptWhenDue();
}

std::optional<PortRetry::Failure> Worker::AttemptOpen() {
    // In place already, though putting it to use threw before it was done.
    if (port_) {
        if (!port_in_use_) StartUsingPort();
        return std::nullopt;
    }
    // Judged before the open, and its descriptor again after it: a refusal,
    // told by the guard, is tried again unless only a restart may open it.
    const auto refused = [this] {
        return PortRetry::Failure{{}, {}, terminal_guard_.LastVerdict() != TerminalReuseGuard::Verdict::kNever};
    };
    if (terminal_guard_.Check(Name()) != TerminalReuseGuard::Verdict::kOpen) return refused();
    // A device gets the settings it had when it went away, with what was set
    // since (only a device keeps them); a virtual port starts afresh with the
    // connection's, as at every rebuild.
    std::unique_ptr<SerialPort> port =
        OpenPort(resume_settings_ ? *resume_settings_ : ConfiguredSettings(), true);
    if (!port->is_open()) {
        if (terminal_guard_.LastVerdict() != TerminalReuseGuard::Verdict::kOpen) return refused();
        return PortRetry::Failure{port->FailureError(), port->FailedStep()};
    }
    // Told before the port is in place: should telling throw, the next attempt opens it anew.
    port_retry_.Back();
    ReplacePort(std::move(port));
    StartUsingPort();
    return std::nullopt;
}

void Worker::StartUsingPort() {
    // Read first: whatever below throws, the port is read, so its hang-up is seen.
    StartSerialRead();
    WatchForHangUp();
    FollowDeviceSettings();
    OnSerialPortOpened();
    DrainWriteQueue();
    port_in_use_ = true;
}

void Worker::CloseSerialPort() {
    // A peer that comes next is held to the terminal let go now.
    if (port_ && !port_->IsVirtual()) terminal_guard_.LetGo(port_->path.c_str(), port_->native_handle());
    port_retry_.Cancel();
    resume_settings_.reset();
    OnSerialPortClosing();
    ReplacePort(nullptr);
    ResetWaitTimer();
    ResetPauseTimer();
    Log(kLogDebug, "Serial port closed");
}

void Worker::ReplacePort(std::unique_ptr<SerialPort> next) {
    // A read still pending on the old port completes as stale and is ignored.
    ForgetWriteWatch();
    std::swap(port_, next);
    ++port_generation_;
    port_hung_up_ = false;
    port_in_use_ = false;
    // Queued bytes stay for a new port: data arriving just after a virtual
    // port is rebuilt goes to the new one too, and the age limit still drops
    // whatever nobody takes. Without a port there is nowhere for them to go.
    if (!port_) DiscardQueued();
}

void Worker::UpdateSerialSettings() {
    if (!port_) {
        // A device that is away gets the new settings when it returns.
        if (port_retry_.Waiting())
            resume_settings_ = WithParams([](const ConnectionParams& params) { return params.serial; });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(ParamsMutex());
        ApplySerialSettings(*port_, Params().serial);
    }
    FollowDeviceSettings();
}

void Worker::ApplySerialSettings(SerialPort& port, const SerialSettings& settings) {
    Log(kLogDebug, "Changing port mode");
    const int fd = port.native_handle();
    // Each setting is its own read-change-write, so one refused setting does
    // not keep the others from the device.
    const auto step = [&](const char* message, auto change) {
        settings_errors_.ReportStep(change_terminal(fd, change), message);
    };
    step("Failed to set baud rate", [&](termios& t) { return set_baud_rate(t, settings.baud_rate); });
    step("Failed to set char size", [&](termios& t) {
        set_char_size(t, settings.data_bits);
        return true;
    });
    step("Failed to set parity", [&](termios& t) {
        set_parity(t, settings.parity);
        return true;
    });
    step("Failed to set stop bits", [&](termios& t) {
        set_stop_bits(t, settings.stop_bits);
        return true;
    });
    step("Failed to set flow control", [&](termios& t) {
        set_flow_control(t, settings.flow_control);
        return true;
    });
}

void Worker::FollowDeviceSettings() {
    if (!port_) return;
    if (port_->IsVirtual()) {
        hold_.SetMark(kVirtualSerialQueueMark);
        return;
    }
    // The speed the device has, not the one asked for: a refused change leaves the old one.
    termios settings{};
    if (::tcgetattr(port_->native_handle(), &settings) != 0) return;
    const auto rate = baud_rate_for_speed(cfgetospeed(&settings));
    if (rate) {
        resume_settings_ = device_settings(settings);
    } else if (resume_settings_) {
        // A speed outside the table would read as 0, which hangs the line
        // up: the speed kept before stays.
        const uint32_t kept = resume_settings_->baud_rate;
        resume_settings_ = device_settings(settings);
        resume_settings_->baud_rate = kept;
    }
    if (!rate) return;
    const size_t quarter_second = *rate / 10 / 4;  // about 10 bits a byte
    hold_.SetMark(std::clamp(quarter_second, kMinSerialQueueMark, kMaxSerialQueueMark));
}

void Worker::WatchForHangUp() {
    if (!reads_held_ || !port_ || port_->IsVirtual() || hangup_watch_armed_) return;
    hangup_watch_armed_ = true;
    hangup_watch_.expires_after(kHangUpCheck);
    hangup_watch_.async_wait([this](const std::error_code& error) { OnHangUpCheck(error); });
}

void Worker::OnHangUpCheck(const std::error_code& error) {
    hangup_watch_armed_ = false;
    if (error || !reads_held_ || !port_) return;
    // Nothing is read while reads are held, so no read can end with the
    // device: a hung-up terminal says so without being read.
    Guarded("watch the serial port", [this] {
        if (PortHungUp()) {
            PortGone("Hung up");
        } else {
            WatchForHangUp();
        }
    });
}

void Worker::OnPortReadEnded(const std::error_code& error) {
    if (!port_->IsVirtual()) {
        // A hung-up device reads as ended: unplugged, powered off or reset.
        PortGone(error.message());
        return;
    }
    // The last application closed the virtual port: make a new one at once.
    // The old one goes only after the new link is up, so the path never goes
    // missing meanwhile.
    std::unique_ptr<SerialPort> old = std::move(port_);
    ++port_generation_;
    std::string failure;
    run_guarded([&] { failure = OpenSerialPort(); }, [&](const char* why) { failure = why; });
    // Not in place (a throw before it was, too): tried again like a device
    // that went away. One in place is read, whatever threw after, and the
    // retry finishes putting it to use, as for a device.
    if (!port_) {
        PortGone(failure);
    } else if (!port_in_use_) {
        TellFault("put the new virtual port to use", failure.c_str());
        port_retry_.AttemptAfterPause();
    }
}

void Worker::PortGone(const std::string& reason) {
    // The retry is set before anything that may allocate or throw, so that
    // whatever fails on the way the port is let go and tried again. The
    // guard notes the terminal while its descriptor is still there.
    if (port_ && !port_->IsVirtual()) terminal_guard_.Lost(port_->path.c_str(), port_->native_handle());
    Guarded("tell the serial port's loss", [&] {
        const TerminalReuseGuard::Loss loss = terminal_guard_.AfterLoss();
        if (loss.verdict == TerminalReuseGuard::Verdict::kNever) {
            port_retry_.GaveUp(reason, loss.then);
        } else if (loss.then) {
            port_retry_.Lost(reason, loss.then);
        } else {
            port_retry_.Lost(reason);
        }
    });
    // What the device sent before it went is its data: it goes now, as a
    // packet of its own, not joined to the first bytes after its return.
    Guarded("send what the serial port sent last", [this] { SendWhatWasRead(); });
    Guarded("close the serial port", [this] { OnSerialPortClosing(); });
    // Its descriptor goes now: a device that comes back may get a new node
    // only once the old one is let go. What waits for it is dropped.
    Guarded("drop what waits for the serial port", [this] { ReplacePort(nullptr); });
}

}  // namespace kovrel
