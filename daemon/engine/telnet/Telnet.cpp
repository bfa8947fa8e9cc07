/*
 * Parses the bytes a Telnet peer sends and builds the sequences sent back. Input copies bytes into
 * a fixed ring and Process drains it, alternating between data runs, which WriteDataRun unescapes
 * and passes on as serial data, and IAC commands. An incomplete command stays in the ring for the
 * next Input. A complete subnegotiation is unescaped into subnegotiation_ and handed to
 * HandleComPortOption; one too long for the ring is reported, and the rest of it is dropped by
 * SkipInput across later calls. Commands this engine starts are counted in pending_replies so that
 * their replies can be told from requests.
 */
#include "engine/telnet/Telnet.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "engine/telnet/TelnetCodes.h"

namespace kovrel {

using namespace telnet_code;

Telnet::Telnet(IUser& user) : user_(user) {}

const char* Telnet::Name() const {
    return user_.GetName();
}

// Each pass either discards skipped bytes or copies as much as fits and processes it, so input of
// any length goes through the ring in pieces. Example: with write_index 4090, used_ 10 and 20 new
// bytes, count is 20 and first is 6. So 6 bytes fill the end, 14 go to the start, and write_index
// becomes 14.
void Telnet::Input(const uint8_t* data, size_t length) {
    while (length > 0) {
        if (skip_ != Skip::kNone) {
            const size_t taken = SkipInput(data, length);
            data += taken;
            length -= taken;
            continue;
        }
        if (used_ == kRingSize) {
            Process();  // anything an exception from an earlier call left behind
            if (used_ == kRingSize) {
                // Only a subnegotiation still waiting for its end can fill the ring.
                StartSkipping();
                // StartSkipping has emptied the ring and set skip_, so the next pass hands the
                // rest of this input to SkipInput.
                continue;
            }
        }
        const size_t count = std::min(length, kRingSize - used_);
        const size_t first = std::min(count, kRingSize - write_index);
        std::memcpy(&input_ring[write_index], data, first);
        std::memcpy(&input_ring[0], data + first, count - first);
        write_index = (write_index + count) % kRingSize;
        used_ += count;
        data += count;
        length -= count;
        Process();
    }
}

// A non-IAC byte or a doubled IAC at the front starts a data run; a lone IAC starts a command.
// scan makes LogScan log a command at the front only when it begins a fresh pass. It turns true
// again whenever a data run is written to the end of its contiguous part.
void Telnet::Process() {
    bool scan = true;  // the next step starts a new scan of the ring
    while (used_ > 0) {
        // With a single IAC held, used_ is 1, so ProcessCommand reports it incomplete and it waits
        // for the next Input.
        if (At(0) != kIac || (used_ > 1 && At(1) == kIac)) {
            scan = !WriteDataRun();
            continue;
        }
        if (scan) LogScan(0);
        scan = false;
        if (ProcessCommand() == Parse::kIncomplete) return;
    }
}

void Telnet::LogScan(size_t first_iac) const {
    Log(kLogDebug, "%ld %ld %ld", static_cast<long>(used_), static_cast<long>(ContiguousRun()),
        static_cast<long>(first_iac));
}

// Handles only the contiguous part after read_index; bytes past the ring's end come on Process's
// next pass. Example: the run A, IAC, IAC, B has first_iac 1. The pair becomes one IAC at offset 1
// and B moves to offset 2, so 3 bytes are written and 4 consumed.
bool Telnet::WriteDataRun() {
    const size_t run = ContiguousRun();
    uint8_t* const begin = &input_ring[read_index];
    const void* const iac = std::memchr(begin, kIac, run);
    const size_t first_iac = iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - begin) : run;
    LogScan(first_iac);

    // Doubled IACs are unescaped in place, so the run still goes out in one write.
    size_t in = first_iac;
    size_t out = first_iac;
    while (in < run) {
        // begin[in] is an IAC here.
        if (in + 1 >= used_ || At(in + 1) != kIac) break;
        begin[out++] = kIac;
        in += 2;  // may step over the end of the ring when the pair wraps
        if (in >= run) break;
        const void* const next = std::memchr(begin + in, kIac, run - in);
        const size_t end = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - begin) : run;
        std::memmove(begin + out, begin + in, end - in);
        out += end - in;
        in = end;
    }
    const bool stopped_at_command = in < run;
    // Consumed first, so that an exception from the write cannot deliver the data twice.
    Consume(in);
    user_.WriteToSerial(begin, out);
    return stopped_at_command;
}

Telnet::Parse Telnet::ProcessCommand() {
    if (used_ < 2) return Parse::kIncomplete;
    const uint8_t command = At(1);
    switch (command) {
        case kNop:
            Consume(2);
            return Parse::kDone;
        case kAyt: {
            Consume(2);
            static const uint8_t answer[] = {kIac, kNop};
            Send(answer, sizeof answer);
            return Parse::kDone;
        }
        // BINARY and COM-PORT-OPTION are taken silently, as the opening sequence offers both. Any
        // other option gets one DONT whatever the verb, and refused_options keeps a repeated
        // request from drawing another.
        case kWill:
        case kWont:
        case kDo:
        case kDont: {
            if (used_ < 3) return Parse::kIncomplete;
            const uint8_t option = At(2);
            Consume(3);
            if (option == kOptionBinary || option == kOptionComPort || refused_options.test(option))
                return Parse::kDone;
            refused_options.set(option);
            SendCommand(kDont, option);
            return Parse::kDone;
        }
        case kSb:
            return ProcessSubnegotiation();
        default: {
            const std::vector<uint8_t> bytes{kIac, command};
            Consume(2);
            user_.ReportError(bytes, "Unexpected command code");
            return Parse::kDone;
        }
    }
}

// The search resumes at subnegotiation_scanned_, so bytes checked on an earlier incomplete call
// are not read again. Example: IAC SB 44 1 IAC IAC IAC SE stops with end 6; the copy loop yields
// 44, 1, IAC, and total is 8.
Telnet::Parse Telnet::ProcessSubnegotiation() {
    // The end is the first IAC that is not doubled; the byte after it ends the command.
    size_t end = std::max<size_t>(2, subnegotiation_scanned_);
    for (;;) {
        // A lone IAC as the last held byte stays unresolved until its partner arrives.
        // subnegotiation_scanned_ then points at it, and StartSkipping reads that to pick its
        // state.
        if (end >= used_ || (At(end) == kIac && end + 1 >= used_)) {
            subnegotiation_scanned_ = end;
            return Parse::kIncomplete;
        }
        if (At(end) != kIac)
            ++end;
        else if (At(end + 1) == kIac)
            end += 2;
        else
            break;
    }
    subnegotiation_size_ = 0;
    for (size_t n = 2; n < end; ++n) {
        const uint8_t byte = At(n);
        subnegotiation_[subnegotiation_size_++] = byte;
        if (byte == kIac) ++n;
    }
    // Any byte after the unpaired IAC ends the subnegotiation; one other than SE is reported, but
    // the data is still handled.
    const uint8_t terminator = At(end + 1);
    const size_t start = read_index;
    const size_t total = end + 2;
    // Consumed before anything is called, so that nothing is handled twice;
    // the raw bytes stay in the ring until the next input arrives.
    Consume(total);
    subnegotiation_scanned_ = 0;

    if (terminator != kSe)
        user_.ReportError(RingBytes(start, total), "Subnegitiation should end with SE character");
    // An exception from an IUser call is reported like a returned error text; thrown keeps that
    // text alive while error points into it.
    const char* error = nullptr;
    std::string thrown;
    try {
        error = HandleComPortOption();
    } catch (const std::exception& e) {
        thrown = e.what();
        error = thrown.c_str();
    }
    if (error) user_.ReportError(RingBytes(start, total), error);
    return Parse::kDone;
}

// Runs only when the ring holds nothing but one unfinished subnegotiation. Everything held is
// reported and dropped, and skip_ records whether the next input byte follows a lone IAC.
void Telnet::StartSkipping() {
    // The search for the end stopped either at the last byte, a lone IAC
    // whose partner is still to come, or after it.
    const Skip state = subnegotiation_scanned_ < used_ ? Skip::kAfterIac : Skip::kData;
    const std::vector<uint8_t> bytes = RingBytes(read_index, used_);
    read_index = write_index = used_ = 0;
    subnegotiation_scanned_ = 0;
    skip_ = state;
    user_.ReportError(bytes, "Subnegotiation is too long");
}

// Keeps its state across Input calls. In kData it searches for an IAC. In kAfterIac it reads the
// next byte: IAC is a doubled data byte, and anything else ends the subnegotiation and is
// consumed. Example: from kData, x IAC IAC y IAC SE z returns 6 and leaves z for normal
// processing.
size_t Telnet::SkipInput(const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length) {
        if (skip_ == Skip::kAfterIac) {
            if (data[n++] != kIac) {
                skip_ = Skip::kNone;  // that byte ended the subnegotiation
                return n;
            }
            skip_ = Skip::kData;  // a doubled IAC inside the data
            continue;
        }
        const void* const iac = std::memchr(data + n, kIac, length - n);
        if (!iac) return length;
        n = static_cast<size_t>(static_cast<const uint8_t*>(iac) - data) + 1;
        skip_ = Skip::kAfterIac;
    }
    return n;
}

// Resetting both indices once the ring is empty lets the next input start at offset 0, so it wraps
// less often.
void Telnet::Consume(size_t count) {
    read_index = (read_index + count) % kRingSize;
    used_ -= count;
    if (used_ == 0) read_index = write_index = 0;
}

std::vector<uint8_t> Telnet::RingBytes(size_t start, size_t count) const {
    std::vector<uint8_t> bytes(count);
    for (size_t n = 0; n < count; ++n) bytes[n] = input_ring[(start + n) % kRingSize];
    return bytes;
}

void Telnet::SendCommand(uint8_t verb, uint8_t option) {
    const uint8_t bytes[] = {kIac, verb, option};
    Send(bytes, sizeof bytes);
}

void Telnet::AddPending(int form, int code) {
    int& count = pending_replies[form][code];
    if (count < INT_MAX) ++count;
}

uint8_t Telnet::StartedCode(uint8_t code) const {
    return user_.IsClient() ? code + kHighForm : code;
}

void Telnet::Negotiate(std::optional<unsigned> lines) {
    static const uint8_t opening[] = {kIac, kWill, kOptionBinary,  kIac, kDo, kOptionBinary,
                                      kIac, kWill, kOptionComPort, kIac, kDo, kOptionComPort};
    Send(opening, sizeof opening);
    AddPending(user_.IsClient() ? 1 : 0, kSetLineStateMask);
    SendComPortOption(StartedCode(kSetLineStateMask), 0xF0);
    if (!lines) return;
    SendControl(*lines, kLineCts, 11);  // RTS ON / OFF
    SendControl(*lines, kLineDsr, 8);   // DTR ON / OFF
}

void Telnet::SendControl(unsigned lines, unsigned mask, uint8_t code) {
    const bool set = (lines & mask) != 0;
    const uint8_t value = set ? code : code + 1;
    Log(kLogDebug, "%c%04o, sending %02x", set ? '+' : '-', mask, static_cast<unsigned>(value));
    // The peer answers in the other form.
    AddPending(user_.IsClient() ? 0 : 1, kSetControl);
    SendComPortOption(StartedCode(kSetControl), value);
}

// Maps kLineCts to 0x10, kLineDsr to 0x20, kLineRng to 0x40 and kLineCar to 0x80, then applies the
// peer's mask. Example: CTS and carrier set give 0x90, and a mask of 0x80 leaves 0x80; if that
// equals last_modem_state, nothing is sent.
void Telnet::NotifyModemState(unsigned lines) {
    uint8_t state = 0;
    if (lines & kLineCts) state |= 0x10;
    if (lines & kLineDsr) state |= 0x20;
    if (lines & kLineRng) state |= 0x40;
    if (lines & kLineCar) state |= 0x80;
    Log(kLogVerbose, "lines: %04o, state: %02x, mask: %02x, old_state: %02x", lines,
        static_cast<unsigned>(state), static_cast<unsigned>(modem_state_mask),
        static_cast<unsigned>(last_modem_state));
    state &= modem_state_mask;
    AddPending(user_.IsClient() ? 1 : 0, kNotifyModemState);
    if (state == last_modem_state) return;
    SendComPortOption(StartedCode(kNotifyModemState), state);
    last_modem_state = state;
}

void Telnet::SendComPortOption(uint8_t code, uint8_t value) {
    uint8_t bytes[8] = {kIac, kSb, kOptionComPort, code, value};
    size_t size = 5;
    if (value == kIac) bytes[size++] = kIac;
    bytes[size++] = kIac;
    bytes[size++] = kSe;
    Send(bytes, size);
}

// Maps the user's 0 to 2 onto SET-CONTROL's 1 to 3; any other value yields nothing, and callers
// then send no answer.
std::optional<uint8_t> Telnet::FlowControlValue() {
    const int flow = user_.GetFlowControl();
    if (flow < 0 || flow > 2) return std::nullopt;
    return static_cast<uint8_t>(flow + 1);
}

}  // namespace kovrel
