#pragma once
// What a TCP worker queues for its peers: an immutable run of bytes that the
// queues of several plain peers can share.

#include <cstdint>
#include <memory>
#include <vector>

namespace kovrel {

using SendBuffer = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace kovrel
