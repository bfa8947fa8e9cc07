#pragma once
// A device's actual serial settings, read back from its termios: for the live
// part of a running connection's description and for a Telnet peer's questions.

#include <termios.h>

#include "engine/params/ConnectionParams.h"

namespace kovrel {

// A speed outside the accepted table reads as baud rate 0.
SerialSettings device_settings(const termios& settings);

}  // namespace kovrel
