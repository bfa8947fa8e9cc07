#pragma once
// The logging face of a connection: it logs under its name, the serial port path.

#include <string>

#include "engine/log/Loggable.h"

namespace kovrel {

class ConnectionBase : public Loggable {
public:
    // Final, so that a worker's call does not go through the vtable a
    // destructor rewrites while that worker is still being stopped.
    const char* Name() const final { return name_.c_str(); }

protected:
    ConnectionBase() = default;
    ~ConnectionBase() = default;

    // Set by the first configuration and never changed, so it is read without a lock.
    std::string name_;
};

}  // namespace kovrel
