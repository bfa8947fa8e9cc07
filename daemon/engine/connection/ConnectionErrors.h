#pragma once
// The failure results of a configuration; their texts reach the control client.

#include <string>

#include "engine/params/ConnectionParams.h"

namespace kovrel {

// A mode element of another connection type, e.g. ("client", "udp").
OperationResult MakeTypeMismatchError(const std::string& found, const std::string& own_type);

// A setting that only a stopped connection may change ("proxy", "remote" ...).
OperationResult MakeRunningChangeError(const std::string& setting);

// A setting the connection's protocol has no use for, e.g. ("telnet.poll", "raw").
OperationResult MakeProtocolMismatchError(const std::string& setting, const std::string& protocol);

// A number outside what its setting can hold, e.g. ("local.port", "70000", "0..65535").
OperationResult MakeOutOfRangeError(const std::string& setting, const std::string& value,
                                    const std::string& range);

// A text setting that may not be stored, e.g. ("port", "holds a control character").
OperationResult MakeBadTextError(const std::string& setting, const char* fault);

// The first configuration of a connection without a name.
OperationResult MakeMissingPortError();

}  // namespace kovrel
