#include "client/ConnectionRow.h"

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "client/ModeEndpoints.h"
#include "client/SerialSettings.h"
#include "client/TerminalText.h"

namespace cli {

namespace {

// "115200-7-S-1.5-X"; the nested element, when there is one, holds the
// settings the open port really has.
std::string serial_summary(pugi::xml_node serial) {
    if (!serial) {
        return "-----";
    }
    const pugi::xml_node actual = serial.child("serial");
    const SerialSettings settings = parse_serial_settings(actual ? actual : serial, SerialSettings{});
    const char parity =
        static_cast<char>(std::toupper(static_cast<unsigned char>(kParityNames[settings.parity][0])));
    return fmt::format("{}-{}-{}-{}-{}", settings.baudrate, settings.databits, parity,
                       kStopBitsNames[settings.stopbits], "NXP"[settings.flowcontrol]);
}

const char* tcp_kind(pugi::xml_node mode) {
    const pugi::xml_attribute enabled = mode.child("telnet").attribute("enabled");
    return enabled && enabled.as_bool() ? "telnet" : "raw";
}

std::string remote_cell(pugi::xml_node mode) {
    const std::vector<RemoteAddress> remotes = collect_remote_addresses(mode);
    if (remotes.empty()) {
        return "NO ADDRESS";
    }
    if (remotes.size() == 1) {
        return remotes.front().host + ":" + std::to_string(remotes.front().port);
    }
    return fmt::format("{} addresses", remotes.size());
}

std::string local_cell(pugi::xml_node mode) {
    const LocalPort local = parse_local_port(mode);
    if (!local.present) {
        return "NO PORT";
    }
    return fmt::format("{}:{}", local.has_v6 ? (local.v6 ? "6" : "4") : "", local.port);
}

std::string connections_cell(pugi::xml_node connection) {
    return fmt::format("{} connection(s)", connection.child("stat").attribute("conn_count").as_uint());
}

void write_cell(TableWriter& writer, std::string_view text, Alignment alignment = Alignment::left) {
    writer.WriteColumn(escape_control_characters(text), alignment);
}

void write_mode_cells(pugi::xml_node connection, TableWriter& writer) {
    if (const pugi::xml_node client = connection.child("client")) {
        write_cell(writer, tcp_kind(client));
        write_cell(writer, "client");
        write_cell(writer, remote_cell(client));
        write_cell(writer, connections_cell(connection));
    } else if (const pugi::xml_node server = connection.child("server")) {
        write_cell(writer, tcp_kind(server));
        write_cell(writer, "server");
        write_cell(writer, local_cell(server));
        write_cell(writer, connections_cell(connection));
    } else if (const pugi::xml_node udp = connection.child("udp")) {
        write_cell(writer, "");
        write_cell(writer, "udp");
        write_cell(writer, local_cell(udp));
        write_cell(writer, "");
    } else {
        for (int cell = 0; cell < 4; ++cell) {
            write_cell(writer, "");
        }
    }
}

// Columns of the counters lines, shared by every connection's and peer's line.
constexpr std::size_t kCountersColumn = 8;

// One counters line: the name or endpoint, bytes read and written, status.
void write_counters(TableWriter& writer, const char* name, pugi::xml_node counters) {
    writer.EndLine();
    writer.MoveTo(kCountersColumn);
    writer.WriteText("\t");
    write_cell(writer, name);
    writer.WriteText("\t");
    write_cell(writer, counters.attribute("read").value(), Alignment::right);
    writer.WriteText("\t");
    write_cell(writer, counters.attribute("written").value(), Alignment::right);
    writer.WriteText("\t");
    write_cell(writer, counters.attribute("status").value());
}

}  // namespace

void format_connection_row(pugi::xml_node connection, TableWriter& writer, bool statistics) {
    const pugi::xml_node serial = connection.child("serial");
    const std::string summary = serial_summary(serial);
    const bool port_open = static_cast<bool>(serial.child("serial"));
    const char* const name = connection.attribute("port").value();

    write_cell(writer, connection.attribute("virtual").as_bool() ? "virtual" : "real");
    write_cell(writer, name);
    write_cell(writer, summary);
    writer.WriteText("~ ");
    write_mode_cells(connection, writer);
    writer.WriteText("| ");
    write_cell(writer,
               connection.attribute("started").as_bool() ? (port_open ? "ok" : "port is closed") : "stopped");

    const pugi::xml_node stat = connection.child("stat");
    if (statistics && stat) {
        write_counters(writer, name, stat);
        for (const pugi::xml_node peer : stat.children("peer")) {
            write_counters(writer, peer.attribute("endpoint").value(), peer);
        }
    }
    writer.EndLine();
    writer.NextRow();
}

}  // namespace cli
