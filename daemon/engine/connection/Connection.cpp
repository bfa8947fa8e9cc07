/*
 * Implements the shared part of every connection type: reading a `connection` element into the
 * parameter record and writing the record back. Configure first checks every text in the element,
 * then copies the record under the mutex into a draft and lets the packet, serial and
 * type-specific steps change it in that order. The first failing step ends the call with nothing
 * committed; only on success is the draft stored under the mutex and its update list posted to a
 * running worker. The describing side writes the record under the same mutex and, for a running
 * connection, asks its thread for the live settings and statistics. The helpers in the unnamed
 * namespace read the endpoint settings shared by all modes and build the setting names used in
 * error messages.
 */
#include "engine/connection/Connection.h"

#include <cstring>
#include <optional>

#include "engine/connection/ConnectionErrors.h"
#include "engine/worker/Worker.h"

namespace kovrel {
namespace {

// Bounds for `databits`, matching the "5..8" range in its error text.
constexpr uint32_t kFewestDataBits = 5;
constexpr uint32_t kMostDataBits = 8;

// Presence alone counts: any of these attributes, whatever its value, makes the element ask for a
// serial update.
bool carries_serial_setting(const pugi::xml_node& serial) {
    for (const char* name : {"baudrate", "databits", "parity", "stopbits", "flowcontrol"})
        if (serial.attribute(name)) return true;
    return false;
}

// A `remote` gives at most one endpoint: from its `host` and `port`
// attributes, or from a text made of host, colon and port. A text without a
// colon gives none.
OperationResult read_remote(const pugi::xml_node& remote, std::vector<RemoteNode>& remotes) {
    // The attribute form wins, so the element's text is not read. A missing `host` gives an empty
    // host, which DescribeRemotes writes back by leaving `host` out.
    if (const pugi::xml_attribute port = remote.attribute("port")) {
        const std::optional<uint16_t> number = parse_port(port);
        if (!number) return MakeOutOfRangeError("remote.port", port.value(), "0..65535");
        remotes.push_back({remote.attribute("host").value(), *number});
        return OperationResult::Success();
    }
    const std::string text = remote.text().get();
    // The last colon separates the port, so the colons of an IPv6 address stay in the host:
    // "[::1]:5000" gives host "[::1]" and port text "5000".
    const std::size_t colon = text.rfind(':');
    // Empty text or text without a colon is skipped silently, not refused.
    if (text.empty() || colon == std::string::npos) return OperationResult::Success();
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    const std::optional<uint16_t> number = parse_port(port_text);
    if (!number) return MakeOutOfRangeError("remote", port_text, "0..65535");
    // "[::1]:5000": the brackets only separate the address from the port.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    remotes.push_back({std::move(host), *number});
    return OperationResult::Success();
}

OperationResult configure_access(const pugi::xml_node& mode, ConnectionDraft& draft) {
    const pugi::xml_node access = mode.child("access");
    if (!access) return OperationResult::Success();
    ConnectionParams& params = draft.params;
    // The Telnet check uses the draft's value at this point, so an access mode is refused only
    // when the draft already has Telnet on.
    if (read_access(access, "incoming", params.incoming) && params.telnet)
        return MakeProtocolMismatchError("incoming", "telnet");
    if (read_access(access, "outgoing", params.outgoing) && params.telnet)
        return MakeProtocolMismatchError("outgoing", "telnet");
    return OperationResult::Success();
}

OperationResult configure_local(const pugi::xml_node& mode, ConnectionDraft& draft) {
    const pugi::xml_node local = mode.child("local");
    if (!local) return OperationResult::Success();
    const pugi::xml_attribute port_attribute = local.attribute("port");
    const std::optional<uint16_t> port = parse_port(port_attribute);
    if (!port) return MakeOutOfRangeError("local.port", port_attribute.value(), "0..65535");
    // Port 0 names no endpoint: the whole element is passed over, `v6` included.
    if (*port == 0) return OperationResult::Success();
    std::optional<bool> v6;
    // Without `v6` the family stays unset, so an element that leaves it out clears a family that
    // was set: a record with port 5000 and v6 true, given port 5000 with no `v6`, counts as
    // changed and stores no family.
    if (const pugi::xml_attribute family = local.attribute("v6")) v6 = family.as_bool();
    ConnectionParams& params = draft.params;
    // Sending the current endpoint again is not a change, so it succeeds even on a running
    // connection.
    if (*port == params.local_port && v6 == params.local_v6) return OperationResult::Success();
    params.local_port = *port;
    params.local_v6 = v6;
    // The draft was already changed, but a failure means the draft is dropped.
    if (draft.running) return MakeRunningChangeError("local");
    return OperationResult::Success();
}

OperationResult configure_remotes(const pugi::xml_node& mode, ConnectionDraft& draft) {
    std::vector<RemoteNode> remotes;
    // The first `remote` that fails ends the call; those that give no endpoint add nothing.
    for (const pugi::xml_node& remote : mode.children("remote")) {
        const OperationResult result = read_remote(remote, remotes);
        if (!result.ok) return result;
    }
    // Configuration never empties a remote list.
    if (remotes.empty() || remotes == draft.params.remotes) return OperationResult::Success();
    draft.params.remotes = std::move(remotes);
    if (draft.running) return MakeRunningChangeError("remote");
    return OperationResult::Success();
}

// A setting's name as the other failures give it: the element names below
// `connection` and the attribute, joined by dots, without the mode element
// unless the attribute is its own ("remote.host", "server.maxclients", "port").
std::string setting_name(const pugi::xml_node& top, pugi::xml_node node, const char* attribute) {
    std::string name = attribute;
    bool below_mode = false;
    for (; node && node != top; node = node.parent()) {
        // Text nodes have no name to add: a text under `remote` gives just "remote".
        if (node.type() != pugi::node_element) continue;
        const bool mode = node.parent() == top &&
                          (std::strcmp(node.name(), "udp") == 0 || std::strcmp(node.name(), "client") == 0 ||
                           std::strcmp(node.name(), "server") == 0);
        if (mode && below_mode) continue;
        name = name.empty() ? std::string(node.name()) : std::string(node.name()) + "." + name;
        below_mode = true;
    }
    // Text directly inside `top` leaves the name empty, so the element's own name is used.
    return name.empty() ? std::string(top.name()) : name;
}

// Every attribute and text below `element`, in document order; the first that
// may not be stored is the result. The walk is a loop: a request's nesting
// must not be able to exhaust the stack.
OperationResult check_texts(const pugi::xml_node& element) {
    // A pre-order walk by hand: down to the first child, else up to the nearest ancestor that has
    // a next sibling.
    pugi::xml_node node = element;
    while (node) {
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            if (const char* fault = text_fault(attribute.value()))
                return MakeBadTextError(setting_name(element, node, attribute.name()), fault);
        }
        // Only character data is checked; comments and processing instructions are not.
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            if (const char* fault = text_fault(node.value()))
                return MakeBadTextError(setting_name(element, node, ""), fault);
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) node = node.parent();
        // Back at the element means the walk is done; its own siblings are never visited.
        if (node == element) break;
        node = node.next_sibling();
    }
    return OperationResult::Success();
}

}  // namespace

Connection::Connection() = default;
Connection::~Connection() {
    StopBeforeDestruction();
}

void Connection::StopBeforeDestruction() noexcept {
    // Any exception from Stop is logged and dropped, so the noexcept function never lets one
    // escape.
    try {
        Stop();
    } catch (const std::exception& e) {
        Log(kLogErr, "Failed to stop connection: %s", e.what());
    } catch (...) {
        Log(kLogErr, "Failed to stop connection: %s", "unknown exception");
    }
}

OperationResult Connection::Configure(const pugi::xml_node& element) {
    std::vector<UpdateKind> updates;
    const OperationResult result = Configure(element, IsRunning(), updates);
    // A stopped connection needs no updates: its next worker reads the record when it starts.
    if (result.ok && IsRunning() && !updates.empty()) PostUpdates(updates);
    return result;
}

OperationResult Connection::Configure(const pugi::xml_node& element, bool running,
                                      std::vector<UpdateKind>& updates) {
    ConnectionDraft draft;
    draft.running = running;
    // The text check runs before anything is read or copied, so a bad text changes nothing, not
    // even the name.
    if (OperationResult texts = check_texts(element); !texts.ok) return texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draft.params = params_;
    }
    // Only the first configuration reads `port` and `virtual`; later ones ignore both attributes,
    // so the name and the virtual flag stay fixed.
    if (name_.empty()) {
        name_ = element.attribute("port").value();
        // An absent and an empty `port` attribute both give an empty name and fail here.
        if (name_.empty()) return MakeMissingPortError();
        draft.params.virtual_port = element.attribute("virtual").as_bool();
    }
    // Each step runs only when the one before succeeded, so the first failure is the result.
    OperationResult result = ConfigurePackets(element, draft);
    if (result.ok) result = ConfigureSerial(element, draft);
    if (result.ok) result = ConfigureType(element, draft);
    if (!result.ok) return result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Committed under the mutex, because the connection's thread copies the record under the
        // same lock.
        params_ = std::move(draft.params);
    }
    // `updates` is set only here, so a failed call leaves the caller's vector as it was.
    updates = std::move(draft.updates);
    return OperationResult::Success();
}

OperationResult Connection::ConfigurePackets(const pugi::xml_node& element, ConnectionDraft& draft) {
    const pugi::xml_node packets = element.child("packets");
    if (!packets) return OperationResult::Success();
    PacketSettings& settings = draft.params.packets;
    // A changed pause or wait restarts the matching timer on the worker.
    if (read_uint(packets, "pause", settings.pause)) draft.updates.push_back(UpdateKind::ResetPauseTimer);
    if (read_uint(packets, "wait", settings.wait)) draft.updates.push_back(UpdateKind::ResetWaitTimer);
    // The byte count and the delimiter are read at each use: no update.
    read_uint(packets, "bytes", settings.bytes);
    read_delimiter(packets, "char", settings.delimiter);
    return OperationResult::Success();
}

OperationResult Connection::ConfigureSerial(const pugi::xml_node& element, ConnectionDraft& draft) {
    const pugi::xml_node serial = element.child("serial");
    if (!serial) return OperationResult::Success();
    SerialSettings& settings = draft.params.serial;
    read_uint(serial, "baudrate", settings.baud_rate);
    // The range is checked only when `databits` was given: "9" fails with "'serial.databits' value
    // '9' is out of range 5..8". `baudrate` gets no check here.
    if (read_uint(serial, "databits", settings.data_bits) &&
        (settings.data_bits < kFewestDataBits || settings.data_bits > kMostDataBits))
        return MakeOutOfRangeError("serial.databits", serial.attribute("databits").value(), "5..8");
    read_word(serial, "parity", parity_words, settings.parity);
    read_word(serial, "stopbits", stop_bits_words, settings.stop_bits);
    read_word(serial, "flowcontrol", flow_control_words, settings.flow_control);
    // Settings given are put on the port even when the record already holds
    // them: a Telnet peer or an application on the port may have changed the
    // port's own since. An empty element asks for nothing.
    if (carries_serial_setting(serial)) draft.updates.push_back(UpdateKind::UpdateSerialSettings);
    return OperationResult::Success();
}

OperationResult Connection::ConfigureEndpoints(const pugi::xml_node& mode, ConnectionDraft& draft) {
    // Access first, then local, then remotes; the first failure stops the rest.
    OperationResult result = configure_access(mode, draft);
    if (result.ok) result = configure_local(mode, draft);
    if (result.ok) result = configure_remotes(mode, draft);
    return result;
}

void Connection::Describe(pugi::xml_node parent, bool with_stats, SecretForm form) {
    // A single connection gets its own deadline, 500 ms from now.
    Describe(parent, with_stats, form, std::chrono::steady_clock::now() + kLiveAnswerLimit);
}

void Connection::Describe(pugi::xml_node parent, bool with_stats, SecretForm form,
                          std::chrono::steady_clock::time_point deadline) {
    const pugi::xml_node connection = DescribeRecord(parent, form, IsRunning());
    // Statistics belong to a running worker; a stopped connection has none.
    if (!IsRunning()) return;
    // The live answer is written into the `serial` element just written and into the connection
    // element, or not at all if it misses the deadline.
    AskLive(with_stats);
    CollectStats(connection.child("serial"), connection, deadline);
}

pugi::xml_node Connection::DescribeRecord(pugi::xml_node parent, SecretForm form, bool started) const {
    pugi::xml_node connection = parent.append_child("connection");
    // Written before the lock is taken, since the name is fixed after the first configuration.
    write_text(connection, "port", name_);
    std::lock_guard<std::mutex> lock(mutex_);
    write_bool(connection, "virtual", params_.virtual_port);
    write_bool(connection, "started", started);
    pugi::xml_node packets = connection.append_child("packets");
    const PacketSettings& settings = params_.packets;
    // Zero values are left out, so a described record never carries pause, wait or bytes of 0.
    if (settings.pause != 0) write_number(packets, "pause", settings.pause);
    if (settings.wait != 0) write_number(packets, "wait", settings.wait);
    if (settings.bytes != 0) write_number(packets, "bytes", settings.bytes);
    if (settings.delimiter)
        write_number(packets, "char", static_cast<unsigned>(*settings.delimiter));
    else
        write_text(packets, "char", "false");
    DescribeSerial(connection, params_.serial);
    DescribeType(connection, form);
    return connection;
}

pugi::xml_node Connection::DescribeSerial(pugi::xml_node parent, const SerialSettings& serial) {
    pugi::xml_node node = parent.append_child("serial");
    // Unlike the packet settings, all five serial values are always written.
    write_number(node, "baudrate", serial.baud_rate);
    write_number(node, "databits", serial.data_bits);
    write_text(node, "parity", word_of(parity_words, serial.parity));
    write_text(node, "stopbits", word_of(stop_bits_words, serial.stop_bits));
    write_text(node, "flowcontrol", word_of(flow_control_words, serial.flow_control));
    return node;
}

void Connection::DescribeLocal(pugi::xml_node mode) const {
    pugi::xml_node local = mode.append_child("local");
    // Widened to unsigned for write_number; `v6` follows only when a family is set, matching what
    // configure_local reads.
    write_number(local, "port", static_cast<unsigned>(params_.local_port));
    if (params_.local_v6) write_bool(local, "v6", *params_.local_v6);
}

void Connection::DescribeRemotes(pugi::xml_node mode) const {
    for (const RemoteNode& remote : params_.remotes) {
        pugi::xml_node node = mode.append_child("remote");
        // An empty host is left out, and reading the element back gives an empty host again.
        if (!remote.host.empty()) write_text(node, "host", remote.host);
        write_number(node, "port", static_cast<unsigned>(remote.port));
    }
    DescribeAccess(mode);
}

void Connection::DescribeAccess(pugi::xml_node mode) const {
    pugi::xml_node access = mode.append_child("access");
    write_text(access, "incoming", word_of(access_mode_words, static_cast<int>(params_.incoming)));
    write_text(access, "outgoing", word_of(access_mode_words, static_cast<int>(params_.outgoing)));
}

ConnectionParams Connection::Params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value, so the caller keeps a copy that is safe to use after the lock is
    // released.
    return params_;
}

}  // namespace kovrel
