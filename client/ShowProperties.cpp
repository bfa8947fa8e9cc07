#include "client/ShowProperties.h"

#include <iostream>

#include <fmt/format.h>

#include "client/AccessRule.h"
#include "client/ModeEndpoints.h"
#include "client/SerialSettings.h"
#include "client/ShowAttributes.h"
#include "client/TerminalText.h"

namespace cli {

namespace {

const char* yes_no(bool value) {
    return value ? "yes" : "no";
}

std::string yes_no_or_empty(std::optional<bool> value) {
    return value ? yes_no(*value) : "";
}

std::string number_or_empty(pugi::xml_attribute attribute) {
    return attribute ? std::to_string(attribute.as_uint()) : "";
}

std::string boolean_or_empty(pugi::xml_attribute attribute) {
    return attribute ? yes_no(attribute.as_bool()) : "";
}

std::string rule_word(pugi::xml_node mode, const char* name) {
    const std::optional<unsigned> rule = parse_access_rule(mode.child("access").attribute(name));
    return kAccessRuleNames[rule.value_or(0)];
}

// The mode element of the connection, or the error for a section that does
// not match the connection's mode.
pugi::xml_node mode_element(pugi::xml_node connection, const char* mode) {
    const pugi::xml_node element = connection.child(mode);
    if (!element) {
        throw CLI::ParseError(fmt::format("{0} subcommand is specified for non-{0} connection", mode), 1);
    }
    return element;
}

void print_serial(const ShowCommand::SerialMode& section, pugi::xml_node connection, bool value_only) {
    const SectionView view = count_selected_properties(value_only, "serial", section.App());
    const SerialSettings settings = parse_serial_settings(connection.child("serial"), SerialSettings{});
    const bool all = view.nothing_selected;
    const auto print = [&](const CLI::Option* flag, const char* label, const std::string& value) {
        if (all || *flag) print_property(view.prefix, view.value_only, label, value);
    };
    print(section.baudrate, "baudrate", std::to_string(settings.baudrate));
    print(section.databits, "charsize", std::to_string(settings.databits));
    print(section.parity, "parity", kParityNames[settings.parity]);
    print(section.stopbits, "stopbits", kStopBitsNames[settings.stopbits]);
    print(section.flowcontrol, "flowcontrol", kFlowControlNames[settings.flowcontrol]);
}

std::string delimiter_text(pugi::xml_attribute attribute) {
    if (!attribute || std::string(attribute.value()) == "false" || attribute.as_int() < 0) {
        return "";
    }
    return std::to_string(attribute.as_int() & 0xff);
}

void print_packets(const ShowCommand::Packets& section, pugi::xml_node connection, bool value_only) {
    const SectionView view = count_selected_properties(value_only, "packets", section.App());
    if (view.nothing_selected) {
        print_packets_attributes(connection);
        return;
    }
    const pugi::xml_node packets = connection.child("packets");
    const auto print = [&](const CLI::Option* flag, const char* label, const std::string& value) {
        if (*flag) print_property(view.prefix, view.value_only, label, value);
    };
    print(section.pause, "pause", std::to_string(packets.attribute("pause").as_uint()));
    print(section.wait, "wait", std::to_string(packets.attribute("wait").as_uint()));
    print(section.block, "bytes", std::to_string(packets.attribute("bytes").as_uint()));
    print(section.character, "char", delimiter_text(packets.attribute("char")));
}

void print_access_properties(const ShowCommand::ModeCommand& section, pugi::xml_node mode,
                             const SectionView& view) {
    if (*section.incoming)
        print_property(view.prefix, view.value_only, "incoming", rule_word(mode, "incoming"));
    if (*section.outgoing)
        print_property(view.prefix, view.value_only, "outgoing", rule_word(mode, "outgoing"));
}

void print_endpoint_properties(pugi::xml_node mode, const ShowCommand::ModeCommand& section,
                               const SectionView& view) {
    if (section.local != nullptr && *section.local) {
        const LocalPort local = parse_local_port(mode);
        print_property(view.prefix, view.value_only, "port", local.present ? std::to_string(local.port) : "");
        print_property(view.prefix, view.value_only, "IPv",
                       local.present && local.has_v6 ? yes_no(local.v6) : "");
    }
    if (section.remote != nullptr && *section.remote) {
        const std::vector<RemoteAddress> remotes = collect_remote_addresses(mode);
        if (remotes.empty()) {
            print_property(view.prefix, view.value_only, "remote", "");
        }
        for (const RemoteAddress& remote : remotes) {
            print_property(view.prefix, view.value_only, "remote",
                           fmt::format("{}:{}", remote.host, remote.port));
        }
    }
}

void print_keepalive(const ShowCommand::TcpCommand::KeepAlive& section, pugi::xml_node mode,
                     bool value_only) {
    const SectionView view = count_selected_properties(value_only, "keepalive", section.App());
    if (view.nothing_selected) {
        print_keepalive_attributes(mode);
        return;
    }
    const pugi::xml_node keepalive = mode.child("keepalive");
    const auto print = [&](const CLI::Option* flag, const char* label, const std::string& value) {
        if (*flag) print_property(view.prefix, view.value_only, label, value);
    };
    print(section.enabled, "enabled", yes_no(keepalive.attribute("enabled").as_bool(false)));
    print(section.idle, "idle", std::to_string(keepalive.attribute("idle").as_uint()));
    print(section.interval, "interval", std::to_string(keepalive.attribute("interval").as_uint()));
    print(section.count, "count", std::to_string(keepalive.attribute("count").as_uint()));
}

void print_telnet(const ShowCommand::TcpCommand::Telnet& section, pugi::xml_node mode, bool value_only) {
    const SectionView view = count_selected_properties(value_only, "telnet", section.App());
    if (view.nothing_selected) {
        print_telnet_attributes(mode);
        return;
    }
    const pugi::xml_node telnet = mode.child("telnet");
    if (*section.enabled) {
        print_property(view.prefix, view.value_only, "enabled",
                       yes_no_or_empty(read_enabled_attribute(telnet)));
    }
    if (*section.poll) {
        const std::optional<unsigned> poll = read_poll_attribute(telnet);
        print_property(view.prefix, view.value_only, "poll", poll ? std::to_string(*poll) : "");
    }
}

// The TCP options' own flags print what the daemon reports for them; the
// password is shown as the daemon masks it.
void print_tcp_option_properties(const ShowCommand::TcpCommand& section, pugi::xml_node mode,
                                 const SectionView& view) {
    const pugi::xml_node security = mode.child("security");
    if (*section.password) {
        print_property(view.prefix, view.value_only, "password", security.attribute("password").value());
    }
    if (*section.encrypt) {
        print_property(view.prefix, view.value_only, "encrypt",
                       boolean_or_empty(security.attribute("encrypt")));
    }
    if (*section.ondemand) {
        print_property(view.prefix, view.value_only, "ondemand",
                       boolean_or_empty(mode.attribute("ondemand")));
    }
    if (*section.nagle) {
        print_property(view.prefix, view.value_only, "nagle", boolean_or_empty(mode.attribute("nagle")));
    }
}

void print_tcp_properties(pugi::xml_node mode, const ShowCommand::TcpCommand& section,
                          const SectionView& view) {
    print_access_properties(section, mode, view);
    print_endpoint_properties(mode, section, view);
    print_tcp_option_properties(section, mode, view);
    if (section.keepalive.Given()) print_keepalive(section.keepalive, mode, view.value_only);
    if (section.telnet.Given()) print_telnet(section.telnet, mode, view.value_only);
}

void print_udp(const ShowCommand::Udp& section, pugi::xml_node connection, bool value_only) {
    const pugi::xml_node mode = mode_element(connection, "udp");
    const SectionView view = count_selected_properties(value_only, "udp", section.App());
    if (view.nothing_selected) {
        print_udp_attributes(mode, "udp");
        return;
    }
    print_access_properties(section, mode, view);
    print_endpoint_properties(mode, section, view);
}

std::string client_limit_text(pugi::xml_attribute attribute) {
    if (attribute && std::string(attribute.value()) == "unlimited") {
        return std::to_string(static_cast<uint32_t>(-1));
    }
    return number_or_empty(attribute);
}

// `client` and `server`: every attribute when none of the section's flags is
// given, else the mode's own property (reconnect, maxclients) and the rest.
void print_tcp_mode(const ShowCommand::TcpCommand& section, const char* name, const CLI::Option* own_flag,
                    const char* own_label, std::string (*own_value)(pugi::xml_attribute),
                    pugi::xml_node connection, bool value_only) {
    const pugi::xml_node mode = mode_element(connection, name);
    const SectionView view = count_selected_properties(value_only, name, section.App());
    if (view.nothing_selected) {
        print_tcp_attributes(mode, name);
        return;
    }
    if (*own_flag) {
        print_property(view.prefix, view.value_only, own_label, own_value(mode.attribute(own_label)));
    }
    print_tcp_properties(mode, section, view);
}

}  // namespace

SectionView count_selected_properties(bool value_only, const char* name, const CLI::App* section) {
    std::size_t count = section->get_subcommands([](const CLI::App* sub) { return sub->count() > 0; }).size();
    for (const CLI::Option* option : section->get_options()) {
        count += option->count();
    }
    if (count == 0) {
        return {name, false, true};
    }
    return {name, value_only && count == 1, false};
}

void print_property(const char* prefix, bool value_only, const char* label, const std::string& value) {
    if (value_only) {
        std::cout << escape_control_characters(value) << '\n';
        return;
    }
    if (prefix != nullptr) {
        std::cout << prefix << '.';
    }
    std::cout << label << ": " << escape_control_characters(value) << '\n';
}

void print_selected_properties(const ShowCommand& command, pugi::xml_node connection, bool value_only) {
    if (*command.type) {
        for (const char* mode : {"udp", "client", "server"}) {
            if (connection.child(mode)) print_property("", value_only, "type", mode);
        }
    }
    if (command.serial.Given()) print_serial(command.serial, connection, value_only);
    if (command.packets.Given()) print_packets(command.packets, connection, value_only);
    if (command.udp.Given()) print_udp(command.udp, connection, value_only);
    if (command.client.Given()) {
        print_tcp_mode(command.client, "client", command.client.reconnect, "reconnect", number_or_empty,
                       connection, value_only);
    }
    if (command.server.Given()) {
        print_tcp_mode(command.server, "server", command.server.max, "maxclients", client_limit_text,
                       connection, value_only);
    }
}

std::optional<bool> read_enabled_attribute(pugi::xml_node element) {
    const pugi::xml_attribute enabled = element.attribute("enabled");
    return enabled ? std::optional<bool>(enabled.as_bool()) : std::nullopt;
}

std::optional<unsigned> read_poll_attribute(pugi::xml_node element) {
    const pugi::xml_attribute poll = element.attribute("poll");
    return poll ? std::optional<unsigned>(poll.as_uint()) : std::nullopt;
}

}  // namespace cli
