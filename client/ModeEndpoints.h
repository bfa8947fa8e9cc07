#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace cli {

// One `remote` of a mode element.
struct RemoteAddress {
    std::string host;
    uint16_t port = 0;
};

// The `local` of a mode element.
struct LocalPort {
    bool present = false;  // a port other than 0
    uint16_t port = 0;
    bool has_v6 = false;  // the address family is forced
    bool v6 = false;
};

// The remotes in document order: from `host` and `port`, or from a text
// split at its last colon (skipped without text or colon).
std::vector<RemoteAddress> collect_remote_addresses(pugi::xml_node mode);

LocalPort parse_local_port(pugi::xml_node mode);

}  // namespace cli
