#pragma once
// How many descriptors the process has open, and how many more its limit
// allows. Cheap enough to ask before every accept and every start: the kernel
// reports the count as the size of /proc/self/fd, and older kernels, which
// report 0, have the folder's entries counted with one large getdents64 read
// each, without the C library's per-entry work.

#include <cstddef>
#include <optional>

namespace kovrel {

// Descriptors kept free for the service itself: the control server's clients,
// the session save and what a starting connection takes for its own.
constexpr std::size_t kReservedDescriptors = 96;

// Descriptors open now; nullopt with errno set when they cannot be counted
// (EMFILE or ENFILE: not even the count could open one).
std::optional<std::size_t> open_descriptor_count();

// Descriptors the process may still open under its soft limit; nullopt with
// errno set when not known, and nullopt with errno 0 when there is no limit.
std::optional<std::size_t> free_descriptor_count();

}  // namespace kovrel
