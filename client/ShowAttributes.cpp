#include "client/ShowAttributes.h"

#include <iostream>

#include "client/TerminalText.h"

namespace cli {

namespace {

const char* yes_no(pugi::xml_attribute attribute) {
    return attribute.as_bool() ? "yes" : "no";
}

}  // namespace

void print_full_view(pugi::xml_node connection) {
    std::cout << "name: " << escape_control_characters(connection.attribute("port").value()) << '\n'
              << "virtual: " << yes_no(connection.attribute("virtual")) << '\n'
              << "started: " << yes_no(connection.attribute("started")) << '\n';
    print_element_attributes(connection.child("serial"), "serial");
    print_packets_attributes(connection);
    if (const pugi::xml_node udp = connection.child("udp")) {
        print_udp_attributes(udp, "udp");
    }
    if (const pugi::xml_node client = connection.child("client")) {
        print_tcp_attributes(client, "client");
    }
    if (const pugi::xml_node server = connection.child("server")) {
        print_tcp_attributes(server, "server");
    }
}

void print_element_attributes(pugi::xml_node element, const char* prefix) {
    for (const pugi::xml_attribute attribute : element.attributes()) {
        std::cout << prefix << '.' << escape_control_characters(attribute.name()) << ": "
                  << escape_control_characters(attribute.value()) << '\n';
    }
}

void print_packets_attributes(pugi::xml_node connection) {
    print_element_attributes(connection.child("packets"), "packets");
}

void print_udp_attributes(pugi::xml_node mode, const char* prefix) {
    print_element_attributes(mode, prefix);
    print_element_attributes(mode.child("access"), "access");
}

void print_tcp_attributes(pugi::xml_node mode, const char* prefix) {
    print_udp_attributes(mode, prefix);
    print_telnet_attributes(mode);
    print_element_attributes(mode.child("security"), "security");
    print_keepalive_attributes(mode);
}

void print_keepalive_attributes(pugi::xml_node mode) {
    print_element_attributes(mode.child("keepalive"), "keepalive");
}

void print_telnet_attributes(pugi::xml_node mode) {
    print_element_attributes(mode.child("telnet"), "telnet");
}

}  // namespace cli
