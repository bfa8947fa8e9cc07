#pragma once
// The handshake's random draws, from OpenSSL's cryptographically secure
// generator, so two ends never toss alike and keys cannot be guessed.

#include <cstddef>
#include <cstdint>

namespace kovrel {

// False when the generator cannot deliver.
[[nodiscard]] bool handshake_random(std::uint8_t* out, std::size_t length);

// A toss in 0..2147483647.
[[nodiscard]] bool draw_toss(std::int32_t& toss);

}  // namespace kovrel
