#pragma once
// The Telnet engine of one peer: turns the bytes the peer sends into serial
// data and serial-port commands (COM-PORT-OPTION), and builds every Telnet
// sequence the daemon sends. It knows nothing of sockets, ports or threads:
// everything goes through its IUser.
//
// Threads: one engine is used by one thread only (its worker's event loop);
// it holds no lock and calls its IUser synchronously. It must not be fed
// again from inside one of the IUser calls it makes.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/Loggable.h"

namespace kovrel {

class Telnet : private Loggable {
public:
    // What the engine needs from its owner. Lines are TIOCM bits.
    class IUser {
    public:
        virtual ~IUser() = default;
        // Data for the serial port.
        virtual void WriteToSerial(const uint8_t* data, size_t length) = 0;
        // One complete command sequence for the peer.
        virtual void SendToNetwork(const uint8_t* data, size_t length) = 0;
        // The modem lines; nothing when the device's cannot be read, and then
        // the engine tells the peer nothing about them.
        virtual std::optional<unsigned> GetLines() = 0;
        // Sets the lines in `mask` to the bits of `value`.
        virtual void SetLines(unsigned mask, unsigned value) = 0;
        // A protocol error: the offending bytes and why.
        virtual void ReportError(const std::vector<uint8_t>& /*bytes*/, const std::string& /*message*/) {}
        // The Get operations may throw a standard exception; the engine reports
        // it and drops the command that needed the value.
        virtual int GetBaudRate() = 0;  // bits per second
        virtual void SetBaudRate(int rate) = 0;
        virtual int GetDataSize() = 0;  // 5 to 8
        virtual void SetDataSize(int size) = 0;
        virtual int GetParity() = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
        virtual void SetParity(int parity) = 0;
        virtual int GetStopSize() = 0;  // 0 one, 1 one and a half, 2 two
        virtual void SetStopSize(int size) = 0;
        virtual int GetFlowControl() = 0;  // 0 none, 1 XON/XOFF, 2 hardware
        virtual void SetFlowControl(int flow) = 0;
        // Calls `answer` once every setting asked for so far is in force (at
        // once unless the owner makes settings wait), so that an answer
        // reporting a setting tells the value the device then has. An
        // exception from a deferred answer is the owner's to report.
        virtual void WhenSettingsApplied(const std::function<void()>& answer) { answer(); }
        // The modem lines as the device has them, or nothing when the port has
        // none or they cannot be read back (an answer then repeats the request).
        virtual std::optional<unsigned> LinesInForce() { return std::nullopt; }
        // true sets the break condition, false clears it.
        virtual void SetBreak(bool on) = 0;
        virtual void Flush(uint8_t kind) = 0;
        // Picks the code form of the commands the engine starts.
        virtual bool IsClient() const = 0;
        // The log tag.
        virtual const char* GetName() const = 0;
    };

    static constexpr size_t kRingSize = 4096;

    explicit Telnet(IUser& user);
    Telnet(const Telnet&) = delete;
    Telnet& operator=(const Telnet&) = delete;

    // Bytes received from the peer; any length.
    void Input(const uint8_t* data, size_t length);
    // The opening sequence for a new peer, given its current modem lines;
    // without them it leaves out the SET-CONTROL that would report them.
    void Negotiate(std::optional<unsigned> lines);
    // Reports the modem state of `lines` when its masked value changed.
    void NotifyModemState(unsigned lines);
    // SET-CONTROL `code` when lines & mask is set, else `code` + 1.
    void SendControl(unsigned lines, unsigned mask, uint8_t code);
    // One COM-PORT-OPTION command with a one-byte value.
    void SendComPortOption(uint8_t code, uint8_t value);
    // The current flow control as a SET-CONTROL value, if it has one.
    std::optional<uint8_t> FlowControlValue();

    const char* Name() const override;

private:
    friend class TelnetInspector;  // lets the fuzz target check the ring

    enum class Parse { kIncomplete, kDone };
    // Where the bytes of a too long subnegotiation are being thrown away.
    enum class Skip { kNone, kData, kAfterIac };

    // Processes what the ring holds until it is empty or holds only an
    // incomplete command.
    void Process();
    // Writes the data run at read_index, unescaping doubled IACs in place;
    // true when it stopped at a command inside the ring's contiguous part.
    bool WriteDataRun();
    void LogScan(size_t first_iac) const;
    // How many held bytes follow read_index without wrapping.
    size_t ContiguousRun() const { return std::min(used_, kRingSize - read_index); }
    Parse ProcessCommand();
    Parse ProcessSubnegotiation();
    // Handles the unescaped data of a complete subnegotiation; an error text or nullptr.
    const char* HandleComPortOption();
    const char* HandleRequest(uint8_t base, uint8_t answer, uint8_t value);
    const char* HandleReply(uint8_t base, uint8_t value);
    // SET-DATASIZE, SET-PARITY, SET-STOPSIZE: sets a value other than 0.
    const char* ApplySerialSetting(uint8_t base, uint8_t value);
    // The port's current value of that setting as its wire value, if it has one.
    std::optional<uint8_t> SerialSettingValue(uint8_t base);
    void HandleSetControl(uint8_t answer, uint8_t value);
    void AnswerBaudRate(uint8_t answer);
    void StartSkipping();
    // Discards input of a too long subnegotiation; returns how much it took.
    size_t SkipInput(const uint8_t* data, size_t length);

    uint8_t At(size_t offset) const { return input_ring[(read_index + offset) % kRingSize]; }
    void Consume(size_t count);
    std::vector<uint8_t> RingBytes(size_t start, size_t count) const;
    void Send(const uint8_t* data, size_t length) { user_.SendToNetwork(data, length); }
    void SendCommand(uint8_t verb, uint8_t option);
    void AddPending(int form, int code);
    uint8_t StartedCode(uint8_t code) const;

    IUser& user_;
    std::array<uint8_t, kRingSize> input_ring{};
    size_t read_index = 0;
    size_t write_index = 0;
    size_t used_ = 0;  // unconsumed bytes
    // How far an incomplete subnegotiation at read_index has been searched for
    // its end, so that it is not searched again from its start.
    size_t subnegotiation_scanned_ = 0;
    Skip skip_ = Skip::kNone;
    std::bitset<256> refused_options;
    uint8_t modem_state_mask = 0xFF;
    uint8_t last_modem_state = 0;
    // [form][code]: how many commands of that form and code that arrive next
    // are replies to commands this engine sent.
    int pending_replies[2][13] = {};
    // The unescaped data of the subnegotiation being handled.
    std::array<uint8_t, kRingSize> subnegotiation_{};
    size_t subnegotiation_size_ = 0;
};

}  // namespace kovrel
