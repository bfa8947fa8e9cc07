#pragma once
// The 32-bit little-endian integers of the handshake's messages.

#include <cstdint>

namespace kovrel {

inline void put_wire_uint32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t get_wire_uint32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Tosses and verdicts are signed on the wire.
inline void put_wire_int32(std::uint8_t* out, std::int32_t value) {
    put_wire_uint32(out, static_cast<std::uint32_t>(value));
}

inline std::int32_t get_wire_int32(const std::uint8_t* in) {
    return static_cast<std::int32_t>(get_wire_uint32(in));
}

}  // namespace kovrel
