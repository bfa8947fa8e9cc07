#pragma once
// Open descriptors against the process's limit, so that connections never take
// the descriptors the service itself needs: its control clients, its session
// file and its own event loop.

#include <cstddef>
#include <string>

#include "engine/os/OpenDescriptors.h"

namespace kovrel {

// Kept free for the service: the control server's clients and the session
// save, with room for the descriptors a starting connection takes itself.
// Network peers are not accepted into this reserve either.
constexpr std::size_t kServiceDescriptors = kReservedDescriptors;

// Raises the soft limit of open files to the hard limit and logs the limit
// that holds, at info.
void raise_open_file_limit();

// Empty when more than `reserve` descriptors are free; otherwise why a new
// connection must not start.
std::string descriptor_shortage(std::size_t reserve = kServiceDescriptors);

}  // namespace kovrel
