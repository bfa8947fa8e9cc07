#pragma once

#include <pugixml.hpp>

namespace cli {

// The full view of `show`: name, kind and state, then every attribute of the
// settings elements as the daemon wrote them, each under its element's name.
void print_full_view(pugi::xml_node connection);

// "prefix.name: value" for every attribute of the element, in document
// order; nothing for an absent element.
void print_element_attributes(pugi::xml_node element, const char* prefix);

void print_packets_attributes(pugi::xml_node connection);
void print_udp_attributes(pugi::xml_node mode, const char* prefix);
void print_tcp_attributes(pugi::xml_node mode, const char* prefix);
void print_keepalive_attributes(pugi::xml_node mode);
void print_telnet_attributes(pugi::xml_node mode);

}  // namespace cli
