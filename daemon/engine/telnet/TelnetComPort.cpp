// The COM-PORT-OPTION commands that arrive inside a subnegotiation.
#include "engine/telnet/Telnet.h"

#include "engine/telnet/TelnetCodes.h"

namespace kovrel {

using namespace telnet_code;

// subnegotiation_ holds the option byte, the code and the value bytes. The answer is the same
// command in the other form: code 105 gives form 1, base 5 and answer 5, and code 3 gives form 0,
// base 3 and answer 103. Bases above 12 are rejected.
const char* Telnet::HandleComPortOption() {
    const uint8_t* const data = subnegotiation_.data();
    const size_t size = subnegotiation_size_;
    if (size < 3) return "Subnegotiation command is too short";
    if (data[0] != kOptionComPort) return "Expected CPO option code";
    const uint8_t code = data[1];
    const int form = code >= kHighForm ? 1 : 0;
    const uint8_t base = form ? code - kHighForm : code;
    const uint8_t answer = form ? code - kHighForm : code + kHighForm;
    if (base > kLastCode) return "Invalid CPO command";

    // A command whose form and base this engine still awaits is taken as a reply. The count drops
    // before the length checks, so a malformed reply uses it up too.
    int& pending = pending_replies[form][base];
    const bool reply = pending > 0;
    if (reply) --pending;

    if (base == kSignature || base == kFlowControlSuspend || base == kFlowControlResume) return "unsupported";
    // The size counts the option and code bytes. SET-BAUDRATE carries four value bytes and the
    // others one; a reply to SET-LINESTATE-MASK is taken at any length.
    const size_t needed = base == kSetBaudRate ? 6 : 3;
    if (size != needed && !(base == kSetLineStateMask && reply)) return "invalid length";

    // The rate is big-endian: 00 01 C2 00 gives 115200, and 0 only asks. Only a request is
    // answered, and only once settings apply, so the answer tells the rate then in force.
    if (base == kSetBaudRate) {
        const uint32_t rate =
            uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
        if (rate != 0) user_.SetBaudRate(static_cast<int>(rate));
        if (!reply) user_.WhenSettingsApplied([this, answer] { AnswerBaudRate(answer); });
        return nullptr;
    }
    return reply ? HandleReply(base, data[2]) : HandleRequest(base, answer, data[2]);
}

// A value of 0 passes ApplySerialSetting unchanged and is still answered with the current value; a
// rejected value gets no answer.
const char* Telnet::HandleRequest(uint8_t base, uint8_t answer, uint8_t value) {
    switch (base) {
        case kSetDataSize:
        case kSetParity:
        case kSetStopSize: {
            if (const char* error = ApplySerialSetting(base, value)) return error;
            user_.WhenSettingsApplied([this, base, answer] {
                // An unknown stop size gives no value and so no answer. When the answer runs at
                // once, an exception from a Get reaches the catch in ProcessSubnegotiation.
                if (const auto current = SerialSettingValue(base)) SendComPortOption(answer, *current);
            });
            return nullptr;
        }
        case kSetControl:
            HandleSetControl(answer, value);
            return nullptr;
        case kSetModemStateMask:
            return HandleReply(base, value);  // handled alike, and not echoed
        case kPurgeData:
            // Clients (pyserial among them) wait for this answer when they open a port.
            if (value < 1 || value > 3) return "PURGE-DATA: invalid value";
            user_.Flush(value);
            SendComPortOption(answer, value);
            return nullptr;
        default:
            return nullptr;  // NOTIFY-LINESTATE, NOTIFY-MODEMSTATE, SET-LINESTATE-MASK
    }
}

const char* Telnet::HandleReply(uint8_t base, uint8_t value) {
    switch (base) {
        case kSetDataSize:
        case kSetParity:
        case kSetStopSize:
            return ApplySerialSetting(base, value);
        case kSetControl:
            if (value >= 1 && value <= 3) user_.SetFlowControl(value - 1);
            return nullptr;
        case kSetModemStateMask:
            modem_state_mask = value;
            // The state is reported again under the new mask, but NotifyModemState sends it only
            // if the masked value changed.
            if (const auto lines = user_.GetLines()) NotifyModemState(*lines);
            return nullptr;
        default:
            return nullptr;
    }
}

// Wire parity 1 to 5 becomes the port's 0 to 4. Wire stop size 3 (one and a half) becomes the
// port's 1.
const char* Telnet::ApplySerialSetting(uint8_t base, uint8_t value) {
    if (value == 0) return nullptr;  // only asks
    switch (base) {
        case kSetDataSize:
            if (value < 5 || value > 8) return "DATASIZE: invalid value";
            user_.SetDataSize(value);
            return nullptr;
        case kSetParity:
            if (value > 5) return "PARITY: invalid value";
            user_.SetParity(value - 1);
            return nullptr;
        default:  // SET-STOPSIZE: the wire says 1, 2, 1.5; the port 1, 1.5, 2
            if (value > 3) return "STOP_BITS: invalid value";
            user_.SetStopSize(value == 1 ? 0 : value == 2 ? 2 : 1);
            return nullptr;
    }
}

// The inverse of ApplySerialSetting: parity 2 (even) is sent as 3, and stop size 1 (one and a
// half) as 3.
std::optional<uint8_t> Telnet::SerialSettingValue(uint8_t base) {
    switch (base) {
        case kSetDataSize:
            return static_cast<uint8_t>(user_.GetDataSize());
        case kSetParity:
            return static_cast<uint8_t>(user_.GetParity() + 1);
        default:
            switch (user_.GetStopSize()) {
                case 0:
                    return uint8_t{1};
                case 1:
                    return uint8_t{3};
                case 2:
                    return uint8_t{2};
                default:
                    return std::nullopt;
            }
    }
}

// Flow values 1 to 3 are answered with the flow control read back, and break, DTR and RTS values
// are answered once applied. Any other value, 0 among them, is ignored without an answer.
void Telnet::HandleSetControl(uint8_t answer, uint8_t value) {
    unsigned line = 0;    // the modem line the request sets, if any...
    uint8_t line_on = 0;  // ...and the value that says it is on (the next one: off)
    switch (value) {
        case 1:
        case 2:
        case 3:
            user_.SetFlowControl(value - 1);
            user_.WhenSettingsApplied([this, answer] {
                if (const auto flow = FlowControlValue()) SendComPortOption(answer, *flow);
            });
            return;
        case 5:
        case 6:
            user_.SetBreak(value == 5);
            break;
        case 8:
        case 9:
            line = kLineDtr;
            line_on = 8;
            user_.SetLines(line, value == 8 ? line : 0);
            break;
        case 11:
        case 12:
            line = kLineRts;
            line_on = 11;
            user_.SetLines(line, value == 11 ? line : 0);
            break;
        default:
            return;
    }
    // Answered once the change is made, with the line as the device then has it.
    user_.WhenSettingsApplied([this, answer, value, line, line_on] {
        // Example: a request of 9 (DTR off) while the device still has DTR set is answered with 8.
        // Without a read-back, or for a break, the request is echoed.
        uint8_t state = value;
        if (const auto lines = line != 0 ? user_.LinesInForce() : std::nullopt)
            state = (*lines & line) != 0 ? line_on : static_cast<uint8_t>(line_on + 1);
        SendComPortOption(answer, state);
    });
}

// Each rate byte equal to 255 is doubled, so 14 bytes cover the 4-byte head, at most 8 value bytes
// and IAC SE. Example: 115200 needs no doubling and sends 10 bytes.
void Telnet::AnswerBaudRate(uint8_t answer) {
    const uint32_t rate = static_cast<uint32_t>(user_.GetBaudRate());
    uint8_t bytes[14] = {kIac, kSb, kOptionComPort, answer};
    size_t size = 4;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t byte = static_cast<uint8_t>(rate >> shift);
        bytes[size++] = byte;
        if (byte == kIac) bytes[size++] = kIac;
    }
    bytes[size++] = kIac;
    bytes[size++] = kSe;
    Send(bytes, size);
}

}  // namespace kovrel
