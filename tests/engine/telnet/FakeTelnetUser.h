#pragma once
// A Telnet::IUser that keeps the settings of a port in plain fields and
// records every call the engine makes, for the engine's tests and its fuzz
// target.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/telnet/Telnet.h"

namespace kovrel::test {

// One call of the engine, in the form the tests compare.
struct TelnetEvent {
    enum Kind { kSerial, kNetwork, kCall, kError };
    Kind kind;
    std::vector<uint8_t> bytes;  // data written, bytes sent, offending bytes
    std::string text;            // the call with its arguments, or the error message

    bool operator==(const TelnetEvent& other) const {
        return kind == other.kind && bytes == other.bytes && text == other.text;
    }
};

inline void PrintTo(const TelnetEvent& event, std::ostream* out) {
    static const char* const kinds[] = {"serial", "network", "call", "error"};
    *out << kinds[event.kind];
    if (!event.text.empty()) *out << " \"" << event.text << "\"";
    if (event.kind == TelnetEvent::kCall) return;
    *out << " [";
    for (size_t n = 0; n < event.bytes.size(); ++n) *out << (n ? " " : "") << int{event.bytes[n]};
    *out << "]";
}

class FakeTelnetUser : public Telnet::IUser {
public:
    // Bits of failing_gets: which Get operations throw.
    enum : unsigned {
        kFailGetLines = 1,
        kFailGetBaudRate = 2,
        kFailGetDataSize = 4,
        kFailGetParity = 8,
        kFailGetStopSize = 16,
        kFailGetFlowControl = 32,
    };

    void WriteToSerial(const uint8_t* data, size_t length) override {
        Called();
        writes.emplace_back(data, data + length);
        serial.insert(serial.end(), data, data + length);
        // Data written in pieces reads as one event, so that any way of
        // splitting the input gives the same events.
        if (events.empty() || events.back().kind != TelnetEvent::kSerial)
            events.push_back({TelnetEvent::kSerial, {}, ""});
        events.back().bytes.insert(events.back().bytes.end(), data, data + length);
    }
    void SendToNetwork(const uint8_t* data, size_t length) override {
        Called();
        events.push_back({TelnetEvent::kNetwork, {data, data + length}, ""});
    }
    std::optional<unsigned> GetLines() override {
        Get(kFailGetLines);
        return lines;
    }
    void SetLines(unsigned mask, unsigned value) override {
        Record("SetLines(" + Hex(mask) + "," + Hex(value) + ")");
        if (lines && lines_settable) lines = (*lines & ~mask) | (value & mask);
    }
    std::optional<unsigned> LinesInForce() override { return lines; }
    void ReportError(const std::vector<uint8_t>& bytes, const std::string& message) override {
        Called();
        events.push_back({TelnetEvent::kError, bytes, message});
    }
    int GetBaudRate() override {
        Get(kFailGetBaudRate);
        return baud_rate;
    }
    void SetBaudRate(int rate) override { Set("SetBaudRate", baud_rate, rate); }
    int GetDataSize() override {
        Get(kFailGetDataSize);
        return data_size;
    }
    void SetDataSize(int size) override { Set("SetDataSize", data_size, size); }
    int GetParity() override {
        Get(kFailGetParity);
        return parity;
    }
    void SetParity(int value) override { Set("SetParity", parity, value); }
    int GetStopSize() override {
        Get(kFailGetStopSize);
        return stop_size;
    }
    void SetStopSize(int size) override { Set("SetStopSize", stop_size, size); }
    int GetFlowControl() override {
        Get(kFailGetFlowControl);
        return flow_control;
    }
    void SetFlowControl(int flow) override { Set("SetFlowControl", flow_control, flow); }
    void SetBreak(bool on) override { Record(on ? "SetBreak(on)" : "SetBreak(off)"); }
    void Flush(uint8_t kind) override { Record("Flush(" + std::to_string(kind) + ")"); }
    bool IsClient() const override { return client; }
    const char* GetName() const override { return "/dev/ttyT0"; }

    // The text of a Get failure, as the engine reports it.
    static std::string GetFailure() {
        return std::system_error(EIO, std::generic_category(), "get_option").what();
    }

    bool client = false;
    std::optional<unsigned> lines = 0u;  // nothing: the device's cannot be read
    bool lines_settable = true;          // false: SetLines leaves them as they are
    int baud_rate = 9600;
    int data_size = 8;
    int parity = 0;
    int stop_size = 0;
    int flow_control = 0;
    unsigned failing_gets = 0;
    std::function<void()> on_call;  // runs first in every call

    std::vector<TelnetEvent> events;
    std::vector<uint8_t> serial;               // every byte written, in order
    std::vector<std::vector<uint8_t>> writes;  // each WriteToSerial

private:
    static std::string Hex(unsigned value) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        do {
            text.insert(text.begin(), digits[value & 15]);
            value >>= 4;
        } while (value);
        return "0x" + text;
    }
    void Called() {
        if (on_call) on_call();
    }
    void Record(const std::string& call) {
        Called();
        events.push_back({TelnetEvent::kCall, {}, call});
    }
    void Set(const char* name, int& field, int value) {
        Record(std::string(name) + "(" + std::to_string(value) + ")");
        field = value;
    }
    void Get(unsigned bit) {
        Called();
        if (failing_gets & bit) throw std::system_error(EIO, std::generic_category(), "get_option");
    }
};

}  // namespace kovrel::test
