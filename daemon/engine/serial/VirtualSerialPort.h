#pragma once
// A pseudo-terminal published as a symbolic link at the connection's path, so
// that local applications open the link as if it were a serial device.
//
// The port only ever replaces a symbolic link (or nothing) at its path and
// removes the link only while it still points at its own slave: the daemon
// runs as root and the path comes from a control client.

#include "engine/serial/SerialPort.h"

namespace kovrel {

class VirtualSerialPort final : public SerialPort {
public:
    using SerialPort::SerialPort;
    ~VirtualSerialPort() override;

    bool IsVirtual() const override { return true; }

    // The slave device while the link is published; empty otherwise.
    const std::string& slave() const { return slave_; }

protected:
    // Makes the pseudo-terminal; the path is not touched yet.
    bool OpenDescriptor() override;
    // Links the path to it; on failure the port is closed and the path is as it was.
    bool Publish() override;

private:
    std::error_code MakeTerminal();
    std::error_code PublishLink(const std::string& slave);
    std::error_code ReplaceLink(const std::string& slave);

    std::string terminal_;  // the slave device, once made
    std::string slave_;     // set once the link at the path points at it
};

}  // namespace kovrel
