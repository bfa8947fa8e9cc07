#pragma once
// How long network data may wait for the serial device before it is dropped.
// The service sets it from its option "read-timeout" at start-up; the engine
// reads it whenever it makes a port.

#include <cstdint>

namespace kovrel {

constexpr uint32_t kDefaultSerialWriteTimeoutMs = 3000;

uint32_t serial_write_timeout_ms();
void set_serial_write_timeout_ms(uint32_t milliseconds);

}  // namespace kovrel
