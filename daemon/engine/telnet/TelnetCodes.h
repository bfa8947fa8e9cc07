#pragma once
// Telnet command bytes (RFC 854), the two options this daemon accepts
// (RFC 856, RFC 2217) and the COM-PORT-OPTION command codes it uses.

#include <cstdint>

namespace kovrel::telnet_code {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kAyt = 246;
constexpr uint8_t kNop = 241;
constexpr uint8_t kSe = 240;

constexpr uint8_t kOptionBinary = 0;
constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION codes in their low form; the high form adds kHighForm.
constexpr uint8_t kSignature = 0;
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kFlowControlSuspend = 8;
constexpr uint8_t kFlowControlResume = 9;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kLastCode = kPurgeData;
constexpr uint8_t kHighForm = 100;

// Modem lines as TIOCM bits.
constexpr unsigned kLineDtr = 0x002;
constexpr unsigned kLineRts = 0x004;
constexpr unsigned kLineCts = 0x020;
constexpr unsigned kLineCar = 0x040;
constexpr unsigned kLineRng = 0x080;
constexpr unsigned kLineDsr = 0x100;

}  // namespace kovrel::telnet_code
