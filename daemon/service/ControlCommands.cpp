/*
 * Turns one control request into one reply document. HandleMessage parses the received text,
 * checks the envelope, starts a reply with its own envelope and hands the command element to
 * Dispatch, which picks a handler by the element's exact name. Each handler appends its data or a
 * `success` or `failure` element under the reply root, doing the work through the Manager. An
 * exception from a handler replaces whatever had been appended with one failure, and the reply is
 * made well formed before it is written out without an XML declaration.
 */
#include "service/ControlCommands.h"

#include <cstring>
#include <exception>
#include <unordered_set>

#include "engine/connection/Connection.h"
#include "service/Manager.h"
#include "service/Options.h"
#include "service/SecretMask.h"
#include "service/ExceptionText.h"
#include "service/ReplyText.h"
#include "service/XmlEnvelope.h"
#include "kovrel/Version.h"

namespace kovrel {
namespace {

// Also the reply to an add, show or update whose shape is wrong, not only to an unrecognised
// command name.
const char* const kUnknownCommand = "unknown command";

void append_failure(pugi::xml_node root, const char* text) {
    append_result(OperationResult::Failure(text), root);
}

bool named(const pugi::xml_node& node, const char* name) {
    return std::strcmp(node.name(), name) == 0;
}

}  // namespace

pugi::xml_node append_result(const OperationResult& result, pugi::xml_node node) {
    pugi::xml_node element = node.append_child(result.ok ? "success" : "failure");
    // An empty message gives a bare element, so OperationResult::Success() appears as an empty
    // `success`.
    if (!result.message.empty()) element.text().set(result.message.c_str());
    return element;
}

ControlOutcome ControlCommands::HandleMessage(const std::string& message) {
    // The level check skips masking when debug is off; the masked text keeps passwords out of the
    // log.
    if (get_log_level() >= kLogDebug) Log(kLogDebug, "message: %s", mask_passwords(message));

    pugi::xml_document request;
    const pugi::xml_parse_result parsed = request.load_buffer(message.data(), message.size());
    if (!parsed) {
        // Text that is not XML gets no reply, but the client keeps reading on the same connection.
        Log(kLogErr, "Failed to parse message: %s", parsed.description());
        return {ControlOutcome::Action::ignore, {}};
    }
    const auto command = unwrap_envelope(request);
    if (!command) {
        // Valid XML that is not the expected envelope closes the connection without a reply.
        Log(kLogErr, "invalid message");
        return {ControlOutcome::Action::close, {}};
    }

    pugi::xml_document reply;
    pugi::xml_node root = append_envelope(reply);
    Log(kLogDebug, "message arrived: %s", command->name());
    try {
        Dispatch(*command, root);
    } catch (...) {
        // Whatever a connection threw becomes this request's failure, not the daemon's end.
        const std::string text = current_exception_text();
        while (root.first_child()) root.remove_child(root.first_child());
        append_failure(root, text.c_str());
    }

    // Whatever request text a reply echoes, the reply must parse.
    make_reply_well_formed(reply);
    return {ControlOutcome::Action::reply,
            document_text(reply, pugi::format_indent | pugi::format_no_declaration)};
}

void ControlCommands::Dispatch(const pugi::xml_node& command, pugi::xml_node root) {
    if (named(command, "version")) {
        Version(command, root);
    } else if (named(command, "getlist")) {
        manager_->List(root, command.attribute("names_only").as_bool(), command.attribute("stat").as_bool(),
                       SecretForm::display);
    } else if (named(command, "add")) {
        Add(command, root);
    } else if (named(command, "delete")) {
        // Delete, start and stop share one path and differ only in the Manager members they pass.
        ApplyToConnections(parse_connection_targets(command), &Manager::DeleteAll, &Manager::Delete, root);
    } else if (named(command, "start")) {
        ApplyToConnections(parse_connection_targets(command), &Manager::StartAll, &Manager::Start, root);
    } else if (named(command, "stop")) {
        ApplyToConnections(parse_connection_targets(command), &Manager::StopAll, &Manager::Stop, root);
    } else if (named(command, "export")) {
        Export(command, root);
    } else if (named(command, "show")) {
        Show(command, root);
    } else if (named(command, "update")) {
        Update(command, root);
    } else if (named(command, "loglevel")) {
        LogLevel(command, root);
    } else {
        append_failure(root, kUnknownCommand);
    }
}

void ControlCommands::Version(const pugi::xml_node& command, pugi::xml_node root) {
    Log(kLogInfo, "client version: %s", command.text().get());
    pugi::xml_node version = root.append_child("version");
    version.append_attribute("version") = release_number;
    version.text().set(version_text().c_str());
}

void ControlCommands::Add(const pugi::xml_node& command, pugi::xml_node root) {
    const auto connection = as_connection_element(command.first_child());
    // Only the first child counts; if it is not a connection element, the request fails as an
    // unknown command.
    if (!connection) return append_failure(root, kUnknownCommand);
    append_result(manager_->CreateConnection(*connection), root);
}

void ControlCommands::Export(const pugi::xml_node& command, pugi::xml_node root) {
    const ConnectionTargets targets = parse_connection_targets(command);
    // With `all`, any listed names are ignored and the whole list is written.
    if (targets.all) return manager_->List(root, false, false);
    if (targets.names.empty()) return append_failure(root, "Non-empty list of connections expected");

    const std::unordered_set<std::string> wanted(targets.names.begin(), targets.names.end());
    // Registry order, each connection once, whatever the request's order.
    Manager::Registry found;
    // Walking the registry rather than the names fixes the order: a request for b, a, b against
    // connections a, b, c yields a, then b. Unknown names are dropped silently unless none match.
    for (const std::shared_ptr<Connection>& connection : manager_->Connections()) {
        if (wanted.count(connection->Name()) != 0) found.push_back(connection);
    }
    if (found.empty()) {
        append_result(not_found_result, root);
        return;
    }
    // Export writes secrets in full form, where show and getlist use the display form.
    Manager::DescribeEach(root.append_child("list"), found, false, SecretForm::full);
}

void ControlCommands::Show(const pugi::xml_node& command, pugi::xml_node root) {
    const pugi::xml_attribute name = command.attribute("applyto");
    // Without `applyto` there is nothing to look up, so the request counts as unknown.
    if (!name) return append_failure(root, kUnknownCommand);
    const auto found = manager_->Find(name.value());
    if (found == manager_->End()) {
        append_result(not_found_result, root);
        return;
    }
    (*found)->Describe(root, false, SecretForm::display);
}

void ControlCommands::Update(const pugi::xml_node& command, pugi::xml_node root) {
    const pugi::xml_node element = command.first_child();
    if (!named(element, "connection")) return append_failure(root, kUnknownCommand);
    // `applyto` wins over the element's own `port`: for applyto x and port y, connection x is
    // reconfigured.
    std::string name = command.attribute("applyto").value();
    if (name.empty()) name = element.attribute("port").value();
    log_message(kLogInfo, "manager", "Updating parameters for %s", name);
    const auto found = manager_->Find(name);
    if (found == manager_->End()) {
        append_result(not_found_result, root);
        return;
    }
    append_result((*found)->Configure(element), root);
}

void ControlCommands::LogLevel(const pugi::xml_node& command, pugi::xml_node root) {
    const std::string text = command.text().get();
    // Empty text is a query: the reply carries the current level's name and changes nothing.
    if (text.empty()) {
        root.append_child("loglevel").text().set(log_level_name(get_log_level()));
        return;
    }
    const int level = parse_log_level(text);
    // A negative level means the text named no known level; the level stays as it was.
    if (level < 0) return append_failure(root, "Invalid argument");
    set_log_level(level);
    append_result(OperationResult::Success(), root);
}

void ControlCommands::ApplyToConnections(const ConnectionTargets& targets, ApplyAll all, ApplyOne one,
                                         pugi::xml_node root) {
    if (targets.all) {
        append_result((manager_->*all)(), root);
        return;
    }
    if (targets.names.empty()) return append_failure(root, "non-empty list is expected");
    // One name gets the Manager's result as it is, without the name prefixed to its message.
    if (targets.names.size() == 1) {
        append_result((manager_->*one)(targets.names.front()), root);
        return;
    }
    // Names the daemon does not know leave the others' success standing (the
    // reply names them); any other failure makes the whole request fail.
    bool any_done = false;
    bool failed = false;
    std::string messages;
    for (const std::string& name : targets.names) {
        const OperationResult result = (manager_->*one)(name);
        any_done = any_done || result.ok;
        // A not-found result is recognised by its message text alone.
        failed = failed || (!result.ok && result.message != not_found_result.message);
        if (!result.message.empty()) messages += reply_text(name, false) + ": " + result.message + "\n";
    }
    // For a, b, c where a and c succeed and b is unknown, the reply is success carrying b's line;
    // if c failed for another reason, or none succeeded, it is failure. Every non-empty message is
    // listed, success ones included.
    append_result({any_done && !failed, messages}, root);
}

}  // namespace kovrel
