#include "engine/tcp/TelnetWorker.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "engine/serial/BaudRates.h"
#include "engine/serial/DeviceSettings.h"
#include "engine/serial/RealSerialPort.h"
#include "engine/serial/TermiosSettings.h"

namespace kovrel {
namespace {

constexpr uint8_t kIac = 255;
constexpr unsigned kLineCts = 0x020;
constexpr unsigned kLineDsr = 0x100;
constexpr uint8_t kRtsOn = 11;  // SET-CONTROL values; the next one is OFF
constexpr uint8_t kDtrOn = 8;

[[noreturn]] void throw_get_option(int error) {
    throw std::system_error(std::error_code(error, asio::system_category()), "get_option");
}

}  // namespace

TelnetWorker::TelnetWorker(Connection* owner, std::shared_ptr<RsaKeysProvider> key_cache)
    : TcpWorker(owner, std::move(key_cache)) {}

TelnetWorker::~TelnetWorker() = default;

void TelnetWorker::WriteFromSerial(const uint8_t* data, size_t length) {
    if (!engine || length == 0) return;  // nobody to send to, now or later
    const void* iac = std::memchr(data, kIac, length);
    if (iac == nullptr) {
        SendToNetwork(data, length);
        return;
    }
    escaped_.clear();
    const uint8_t* plain = data;  // the start of the bytes not yet copied
    const uint8_t* const end = data + length;
    for (auto* next = static_cast<const uint8_t*>(iac); next != nullptr;
         next = static_cast<const uint8_t*>(std::memchr(plain, kIac, static_cast<size_t>(end - plain)))) {
        escaped_.insert(escaped_.end(), plain, next + 1);
        escaped_.push_back(kIac);
        plain = next + 1;
    }
    escaped_.insert(escaped_.end(), plain, end);
    SendToNetwork(escaped_.data(), escaped_.size());
}

void TelnetWorker::OnSerialPortOpened() {
    StartPolling();
}

void TelnetWorker::OnSerialPortClosing() {
    if (SerialPort* open = port()) open->CancelPoll();
}

void TelnetWorker::AddPeer(const PeerPtr& peer) {
    TcpWorker::AddPeer(peer);
    // Every peer starts afresh: refusals, masks and counters are its own.
    engine = std::make_unique<Telnet>(static_cast<Telnet::IUser&>(*this));
    ++engine_generation_;
    engine->Negotiate(GetLines());
}

bool TelnetWorker::CanAcceptPeer() {
    return peers.empty();
}

void TelnetWorker::RemovePeer(const PeerPtr& peer) {
    TcpWorker::RemovePeer(peer);
    if (peers.empty()) engine.reset();
}

void TelnetWorker::OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) {
    // A read that completes after its peer left must not reach the engine of
    // the peer that came next.
    if (!engine || peers.empty() || peers.front() != peer) return;
    engine->Input(data, length);
}

void TelnetWorker::WriteToSerial(const uint8_t* data, size_t length) {
    // What the queue refuses is dropped and counted there.
    Worker::WriteToSerial(data, length);
}

void TelnetWorker::SendToNetwork(const uint8_t* data, size_t length) {
    if (peers.empty() || length == 0) return;
    const PeerPtr peer = peers.front();
    SendToPeer(peer, MakeSendBuffer(data, length));
}

std::optional<unsigned> TelnetWorker::GetLines() {
    SerialPort* open = port();
    return open ? open->GetLines() : std::nullopt;
}

std::optional<unsigned> TelnetWorker::LinesInForce() {
    // Only a device has modem lines: a virtual port's are always off. Those
    // of a device that cannot read them back are unknown too.
    SerialPort* open = port();
    if (dynamic_cast<RealSerialPort*>(open) == nullptr) return std::nullopt;
    return open->GetLines();
}

template <typename Operation>
void TelnetWorker::QueuePortOperation(Operation operation) {
    if (!port()) return;
    QueueSerialAction([this, operation] {
        if (SerialPort* open = port()) operation(*open);
    });
}

void TelnetWorker::SetLines(unsigned mask, unsigned value) {
    QueuePortOperation([mask, value](SerialPort& open) { open.SetLines(mask, value); });
}

void TelnetWorker::SetBreak(bool on) {
    QueuePortOperation([on](SerialPort& open) { open.SendBreak(on); });
}

void TelnetWorker::Flush(uint8_t kind) {
    // The kinds name the port's buffers (input: from the device); the daemon's
    // own buffers for the same direction go too.
    if (kind == SerialPort::kFlushInput || kind == SerialPort::kFlushBoth) PurgeSerialInput();
    if (kind == SerialPort::kFlushOutput || kind == SerialPort::kFlushBoth) PurgeSerialQueue();
    if (SerialPort* open = port()) open->Flush(kind);
}

void TelnetWorker::WhenSettingsApplied(const std::function<void()>& answer) {
    // Queued behind the settings asked for before it; an answer for a peer
    // that has gone is not sent to the next one.
    QueueSerialAction([this, answer, generation = engine_generation_] {
        if (!engine || generation != engine_generation_) return;
        try {
            answer();
        } catch (const std::exception& e) {
            Log(kLogErr, "Failed to answer a port setting: %s", e.what());
        }
    });
}

const char* TelnetWorker::GetName() const {
    return Name();
}

template <typename Change>
void TelnetWorker::ChangeDevice(const char* message, Change change) {
    // The device only: the configured settings stay, and come back with the
    // next settings update or reopening.
    QueuePortOperation([this, message, change](SerialPort& open) {
        settings_errors_.ReportStep(change_terminal(open.native_handle(), change), message);
        FollowDeviceSettings();
    });
}

void TelnetWorker::SetBaudRate(int rate) {
    ChangeDevice("Failed to set baud rate",
                 [rate](termios& settings) { return set_baud_rate(settings, static_cast<uint32_t>(rate)); });
}

void TelnetWorker::SetDataSize(int size) {
    ChangeDevice("Failed to set char size", [size](termios& settings) {
        set_char_size(settings, static_cast<uint32_t>(size));
        return true;
    });
}

void TelnetWorker::SetParity(int parity) {
    ChangeDevice("Failed to set parity", [parity](termios& settings) {
        set_parity(settings, parity);
        return true;
    });
}

void TelnetWorker::SetStopSize(int size) {
    ChangeDevice("Failed to set stop bits", [size](termios& settings) {
        set_stop_bits(settings, size);
        return true;
    });
}

void TelnetWorker::SetFlowControl(int flow) {
    ChangeDevice("Failed to set flow control", [flow](termios& settings) {
        set_flow_control(settings, flow);
        return true;
    });
}

termios TelnetWorker::ReadDevice() const {
    termios settings{};
    if (tcgetattr(port()->native_handle(), &settings) != 0) throw_get_option(errno);
    return settings;
}

int TelnetWorker::GetBaudRate() {
    if (!port()) return 0;
    const termios settings = ReadDevice();
    const auto rate = baud_rate_for_speed(cfgetospeed(&settings));
    if (!rate) throw_get_option(EINVAL);
    return static_cast<int>(*rate);
}

int TelnetWorker::GetDataSize() {
    return port() ? static_cast<int>(device_settings(ReadDevice()).data_bits) : 8;
}

int TelnetWorker::GetParity() {
    return port() ? device_settings(ReadDevice()).parity : kParityNone;
}

int TelnetWorker::GetStopSize() {
    return port() ? device_settings(ReadDevice()).stop_bits : kStopBitsOne;
}

int TelnetWorker::GetFlowControl() {
    return port() ? device_settings(ReadDevice()).flow_control : kFlowNone;
}

uint32_t TelnetWorker::PollInterval() const {
    return WithParams([](const ConnectionParams& params) { return params.poll; });
}

void TelnetWorker::RestartPolling() {
    if (SerialPort* open = port()) open->CancelPoll();
    StartPolling();
}

void TelnetWorker::StartPolling() {
    // A failed read keeps the lines last known, as a failed poll does.
    const std::optional<unsigned> lines = GetLines();
    if (lines) polled_lines = *lines;
    Log(kLogInfo, "Current signal lines state: %s, polling interval is %d ms",
        lines ? fmt::format("{:x}", *lines) : std::string("unknown"), PollInterval());
    PollSignalLines();
}

void TelnetWorker::PollSignalLines() {
    const uint32_t interval = PollInterval();
    SerialPort* open = port();
    if (interval == 0 || !open) return;
    open->PollLines(interval, [this](std::optional<unsigned> lines) {
        // A failed read is no change: the port has logged it, and the next
        // poll tries again.
        if (lines) {
            try {
                ReportSignalLines(*lines);
            } catch (const std::exception& e) {
                Log(kLogErr, "Failed to report signal lines: %s", e.what());
            }
            polled_lines = *lines;
        }
        PollSignalLines();
    });
}

void TelnetWorker::ReportSignalLines(unsigned lines) {
    const unsigned changed = lines ^ polled_lines;
    if (changed) Log(kLogDebug, "Signal lines changed: %04o => %04o", polled_lines, lines);
    if (!engine) return;
    engine->NotifyModemState(lines);
    // The local CTS drives the peer's RTS, the local DSR its DTR.
    if (changed & kLineCts) engine->SendControl(lines & kLineCts, kLineCts, kRtsOn);
    if (changed & kLineDsr) engine->SendControl(lines & kLineDsr, kLineDsr, kDtrOn);
}

}  // namespace kovrel
