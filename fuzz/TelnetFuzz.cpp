// libFuzzer target for the Telnet engine's input path.
//
// An input is two control bytes and then the peer's byte stream:
//   byte 0: bit 0 makes the engine a client's, bits 1 to 6 pick the Get
//           operations that throw, bit 7 sends the opening sequence first;
//   byte 1: seeds the sizes of the pieces the stream is fed in (0: whole)
//           and the modem-state reports made between pieces; its bit 7
//           makes the device's modem lines unreadable.
// Besides the sanitizers, it checks that the ring's indexes stay in range
// (after every piece and inside every call the engine makes), that every
// byte of plain data reaches the serial port exactly once and in order, and
// that everything sent to the peer is made of complete Telnet commands.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/telnet/FakeTelnetUser.h"
#include "engine/telnet/TelnetInspector.h"

namespace {

using kovrel::Telnet;
using kovrel::TelnetInspector;
using kovrel::test::FakeTelnetUser;
using kovrel::test::TelnetEvent;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The plain data in a Telnet stream, read the way RFC 854 defines it:
// IAC IAC is one 255; option verbs take one byte more; a subnegotiation
// runs to the first IAC that is not doubled and the byte after it.
std::vector<uint8_t> plain_data(const uint8_t* data, size_t size) {
    enum { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationIac } state = kData;
    std::vector<uint8_t> plain;
    for (size_t n = 0; n < size; ++n) {
        const uint8_t byte = data[n];
        switch (state) {
            case kData:
                if (byte == 255)
                    state = kCommand;
                else
                    plain.push_back(byte);
                break;
            case kCommand:
                state = kData;
                if (byte == 255) plain.push_back(255);
                if (byte >= 251 && byte <= 254) state = kOption;
                if (byte == 250) state = kSubnegotiation;
                break;
            case kOption:
                state = kData;
                break;
            case kSubnegotiation:
                if (byte == 255) state = kSubnegotiationIac;
                break;
            case kSubnegotiationIac:
                state = byte == 255 ? kSubnegotiation : kData;
                break;
        }
    }
    return plain;
}

// Complete commands only: IAC and a command byte, IAC, a verb and an option,
// or a subnegotiation ending in IAC SE with every IAC inside it doubled.
bool is_whole_commands(const std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size();
    size_t n = 0;
    while (n < size) {
        if (size - n < 2 || bytes[n] != 255) return false;
        const uint8_t command = bytes[n + 1];
        n += 2;
        if (command >= 251 && command <= 254) {
            if (n++ == size) return false;
        } else if (command == 250) {
            for (;; ++n) {
                if (n + 1 >= size) return false;
                if (bytes[n] != 255) continue;
                if (bytes[++n] == 240) break;
                if (bytes[n] != 255) return false;
            }
            ++n;
        }
    }
    return size > 0;
}

struct Random {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint8_t pieces = data[1];
    const uint8_t* const stream = data + 2;
    const size_t length = size - 2;

    FakeTelnetUser user;
    user.client = (options & 1) != 0;
    user.failing_gets = (options >> 1) & 0x3F;
    user.lines = (pieces & 0x80) ? std::nullopt : std::optional<unsigned>(0x020);
    Telnet engine(user);
    user.on_call = [&] { require(TelnetInspector::RingFault(engine).empty(), "ring indexes inside a call"); };
    if (options & 0x80) engine.Negotiate(user.lines);

    Random random{0x9E3779B9u ^ pieces};
    size_t at = 0;
    while (at < length) {
        size_t piece = length - at;
        if (pieces != 0) {
            const uint32_t r = random.Next();
            piece = std::min<size_t>(piece, 1 + r % (1u << (r >> 8) % 14));
        }
        engine.Input(stream + at, piece);
        at += piece;
        require(TelnetInspector::RingFault(engine).empty(), "ring indexes after a piece");
        require(TelnetInspector::Held(engine) <= Telnet::kRingSize, "held bytes");
        if (pieces != 0 && random.Next() % 8 == 0) engine.NotifyModemState(random.Next() & 0x1E6);
    }

    require(user.serial == plain_data(stream, length), "plain data reaches the port exactly once, in order");
    for (const auto& event : user.events)
        if (event.kind == TelnetEvent::kNetwork)
            require(is_whole_commands(event.bytes), "whole commands in every send");
    return 0;
}
