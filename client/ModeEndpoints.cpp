#include "client/ModeEndpoints.h"

#include <cstdlib>

namespace cli {

std::vector<RemoteAddress> collect_remote_addresses(pugi::xml_node mode) {
    std::vector<RemoteAddress> addresses;
    for (const pugi::xml_node remote : mode.children("remote")) {
        const pugi::xml_attribute port = remote.attribute("port");
        if (port) {
            addresses.push_back({remote.attribute("host").value(), static_cast<uint16_t>(port.as_uint())});
            continue;
        }
        const std::string text = remote.text().get();
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        const long number = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        addresses.push_back({text.substr(0, colon), static_cast<uint16_t>(number)});
    }
    return addresses;
}

LocalPort parse_local_port(pugi::xml_node mode) {
    LocalPort local;
    const pugi::xml_node element = mode.child("local");
    const unsigned port = element.attribute("port").as_uint();
    if (port == 0) {
        return local;
    }
    local.present = true;
    local.port = static_cast<uint16_t>(port);
    const pugi::xml_attribute v6 = element.attribute("v6");
    local.has_v6 = static_cast<bool>(v6);
    local.v6 = v6.as_bool();
    return local;
}

}  // namespace cli
