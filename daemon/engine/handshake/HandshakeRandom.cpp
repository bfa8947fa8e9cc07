#include "engine/handshake/HandshakeRandom.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "engine/handshake/WireInt32.h"

namespace kovrel {

bool handshake_random(std::uint8_t* out, std::size_t length) {
    if (length > INT_MAX || RAND_bytes(out, static_cast<int>(length)) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool draw_toss(std::int32_t& toss) {
    std::uint8_t bytes[4];
    if (!handshake_random(bytes, sizeof bytes)) return false;
    toss = static_cast<std::int32_t>(get_wire_uint32(bytes) & 0x7fffffffu);
    return true;
}

}  // namespace kovrel
