#include "client/EditRequest.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "client/ControlExchange.h"
#include "client/PasswordInput.h"
#include "client/RequestWriter.h"

namespace cli {

namespace {

using Edit = EditConnectionCommand;

// The option's value as T when it was given; CLI::ConversionError when it
// does not convert.
template <typename T>
std::optional<T> value_of(const CLI::Option* option) {
    if (option == nullptr || !*option) {
        return std::nullopt;
    }
    return option->as<T>();
}

void set_attribute(pugi::xml_node element, const char* name, const std::optional<std::string>& value) {
    if (value) element.append_attribute(name) = value->c_str();
}

void set_attribute(pugi::xml_node element, const char* name, std::optional<bool> value) {
    if (value) element.append_attribute(name) = *value;
}

template <typename T>
void set_attribute(pugi::xml_node element, const char* name, std::optional<T> value) {
    // Decimal, so the daemon reads the number the client checked.
    if (value) element.append_attribute(name) = static_cast<unsigned long long>(*value);
}

// Appends the attribute when the option was given, with its value read as T.
template <typename T>
void append_option_attribute(pugi::xml_node element, const char* name, const CLI::Option* option) {
    set_attribute(element, name, value_of<T>(option));
}

void append_serial(pugi::xml_node connection, const Edit::SerialMode& serial) {
    pugi::xml_node element = connection.append_child("serial");
    append_option_attribute<uint32_t>(element, "baudrate", serial.baudrate);
    append_option_attribute<uint8_t>(element, "databits", serial.databits);
    append_option_attribute<std::string>(element, "parity", serial.parity);
    append_option_attribute<std::string>(element, "stopbits", serial.stopbits);
    append_option_attribute<std::string>(element, "flowcontrol", serial.flowcontrol);
}

void append_packets(pugi::xml_node connection, const Edit::Packets& packets) {
    pugi::xml_node element = connection.append_child("packets");
    append_option_attribute<uint32_t>(element, "pause", packets.pause);
    append_option_attribute<uint32_t>(element, "wait", packets.wait);
    append_option_attribute<uint32_t>(element, "bytes", packets.block);
    if (*packets.no_char) {
        element.append_attribute("char") = "false";
    } else {
        append_option_attribute<uint8_t>(element, "char", packets.character);
    }
}

void append_peer_options(pugi::xml_node mode, const Edit::ModeCommand& section) {
    if (*section.incoming || *section.outgoing) {
        pugi::xml_node access = mode.append_child("access");
        append_option_attribute<std::string>(access, "incoming", section.incoming);
        append_option_attribute<std::string>(access, "outgoing", section.outgoing);
    }
    if (section.local != nullptr && *section.local) {
        pugi::xml_node local = mode.append_child("local");
        append_option_attribute<uint16_t>(local, "port", section.local);
        if (*section.ipv6) {
            local.append_attribute("v6") = true;
        } else if (*section.ipv4) {
            local.append_attribute("v6") = false;
        }
    }
    if (section.remote != nullptr) {
        for (const std::string& address : section.remote->results()) {
            mode.append_child("remote").text().set(address.c_str());
        }
    }
}

void append_tcp_options(pugi::xml_node mode, const Edit::TcpCommand& section, std::istream& password_input) {
    append_option_attribute<bool>(mode, "ondemand", section.ondemand);
    append_option_attribute<bool>(mode, "nagle", section.nagle);
    if (section.telnet.Given()) {
        if (*section.incoming) throw CLI::ExcludesError("telnet", "--incoming");
        if (*section.outgoing) throw CLI::ExcludesError("telnet", "--outgoing");
        pugi::xml_node telnet = mode.append_child("telnet");
        append_option_attribute<bool>(telnet, "enabled", section.telnet.enabled);
        append_option_attribute<uint32_t>(telnet, "poll", section.telnet.poll);
    }
    if (section.keepalive.Given()) {
        const Edit::TcpCommand::KeepAlive& settings = section.keepalive;
        const std::optional<bool> enabled = value_of<bool>(settings.enabled);
        const std::optional<uint16_t> idle = value_of<uint16_t>(settings.idle);
        const std::optional<uint16_t> interval = value_of<uint16_t>(settings.interval);
        const std::optional<uint16_t> count = value_of<uint16_t>(settings.count);
        pugi::xml_node keepalive = mode.append_child("keepalive");
        set_attribute(keepalive, "enabled", enabled);
        set_attribute(keepalive, "idle", idle);
        set_attribute(keepalive, "interval", interval);
        set_attribute(keepalive, "count", count);
    }
    if (*section.password || *section.encrypt) {
        std::optional<std::string> password = value_of<std::string>(section.password);
        if (password == kPasswordFromInput) {
            password = read_password_line(password_input);
        }
        const std::optional<bool> encrypt = value_of<bool>(section.encrypt);
        pugi::xml_node security = mode.append_child("security");
        set_attribute(security, "password", password);
        set_attribute(security, "encrypt", encrypt);
    }
    append_peer_options(mode, section);
}

void append_mode(pugi::xml_node connection, const Edit& command, std::istream& password_input) {
    if (command.udp.Given()) {
        if (command.client.Given()) throw CLI::ExcludesError("udp", "client");
        if (command.server.Given()) throw CLI::ExcludesError("udp", "server");
        append_peer_options(connection.append_child("udp"), command.udp);
    } else if (command.client.Given()) {
        if (command.server.Given()) throw CLI::ExcludesError("client", "server");
        pugi::xml_node client = connection.append_child("client");
        append_option_attribute<uint32_t>(client, "reconnect", command.client.reconnect);
        append_tcp_options(client, command.client, password_input);
    } else if (command.server.Given()) {
        pugi::xml_node server = connection.append_child("server");
        append_option_attribute<uint32_t>(server, "maxclients", command.server.max);
        append_tcp_options(server, command.server, password_input);
    }
}

}  // namespace

void build_edit_element(pugi::xml_node root, const EditRequest& request, std::istream& password_input) {
    const Edit& command = request.command;
    pugi::xml_node connection = root.append_child(request.element_name).append_child("connection");
    connection.append_attribute("port") = command.name.c_str();
    if (request.write_virtual) {
        connection.append_attribute("virtual") = request.is_virtual;
    }
    if (command.serial.Given()) append_serial(connection, command.serial);
    if (command.packets.Given()) append_packets(connection, command.packets);
    append_mode(connection, command, password_input);
}

void build_edit_request(const EditRequest& request) {
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element =
        send_request([&](pugi::xml_node root) { build_edit_element(root, request, std::cin); }, reply);
    if (element) {
        fail_unexpected_reply(*element);
    }
}

}  // namespace cli
