#include "service/Manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <boost/filesystem/path.hpp>

#include "engine/connection/ClientConnection.h"
#include "engine/connection/ServerConnection.h"
#include "engine/connection/UdpConnection.h"
#include "service/AtomicFile.h"
#include "service/ControlPathGuard.h"
#include "service/ControlServer.h"
#include "service/DescriptorHeadroom.h"
#include "service/ExceptionText.h"
#include "service/SessionFile.h"
#include "service/XmlEnvelope.h"
#include "engine/log/OsError.h"

namespace kovrel {

const OperationResult not_found_result{false, "not found"};

Manager::Manager(std::shared_ptr<RsaKeysProvider> keys, std::string session_path)
    : keys_(std::move(keys)), session_path_(std::move(session_path)) {}

Manager::~Manager() {
    // A run that ends early (an exception on its way out) may leave some
    // running; their threads must be joined before they are destroyed.
    for (const std::shared_ptr<Connection>& connection : registry_) {
        try {
            if (connection->IsRunning()) connection->Stop();
        } catch (...) {
            Log(kLogErr, "Failed to stop connection %s: %s", connection->Name(), current_exception_text());
        }
    }
    // The connections hold the key cache too; dropping ours first lets it stop
    // as soon as the last connection is gone.
    keys_.reset();
}

Manager::Registry::iterator Manager::Find(const std::string& name) {
    return std::find_if(registry_.begin(), registry_.end(),
                        [&name](const std::shared_ptr<Connection>& c) { return name == c->Name(); });
}

OperationResult Manager::CreateConnection(const pugi::xml_node& node, bool save) {
    const std::string name = node.attribute("port").value();
    if (Find(name) != registry_.end()) {
        Log(kLogWarning, "Connection for %s already exists", name);
        return {false, "already exist"};
    }
    const std::string refusal = control_path_refusal(name, control_socket_path);
    if (!refusal.empty()) {
        Log(kLogWarning, "%s", refusal);
        return OperationResult::Failure(refusal);
    }

    std::shared_ptr<Connection> connection;
    if (node.child("udp")) {
        Log(kLogInfo, "Creating a new udp connection for %s", name);
        connection = std::make_shared<UdpConnection>();
    } else if (node.child("client")) {
        Log(kLogInfo, "Creating a new client connection for %s", name);
        connection = std::make_shared<ClientConnection>(keys_);
    } else if (node.child("server")) {
        Log(kLogInfo, "Creating a new server connection for %s", name);
        connection = std::make_shared<ServerConnection>(keys_);
    } else {
        return {false, "unknown connection type"};
    }

    OperationResult result;
    try {
        result = connection->Configure(node);
    } catch (...) {
        result = OperationResult::Failure(current_exception_text());
    }
    if (!result.ok) {
        Log(kLogWarning, "Failed to configure connection for %s", name);
        return result;
    }
    registry_.push_back(std::move(connection));
    if (save) SaveSession();
    return OperationResult::Success();
}

OperationResult Manager::Start(const std::string& name) {
    Log(kLogNotice, "Starting connection %s", name);
    const auto found = Find(name);
    if (found == registry_.end()) return not_found_result;
    Connection& connection = **found;
    if (connection.IsRunning()) return {true, "Connection already started"};
    const std::string shortage = descriptor_shortage();
    if (!shortage.empty()) return OperationResult::Failure(shortage);
    try {
        return connection.Start();
    } catch (...) {
        return OperationResult::Failure(current_exception_text());
    }
}

OperationResult Manager::StartSaved(const std::string& name) {
    const OperationResult result = Start(name);
    if (!result.ok && Find(name) != registry_.end()) saved_starts_.insert(name);
    return result;
}

OperationResult Manager::Stop(const std::string& name) {
    Log(kLogNotice, "Stopping connection %s", name);
    // Stopped on purpose: no later daemon start tries it again.
    saved_starts_.erase(name);
    const auto found = Find(name);
    if (found == registry_.end()) return not_found_result;
    Connection& connection = **found;
    if (!connection.IsRunning()) return {true, "Connection already stopped"};
    try {
        connection.Stop();
    } catch (...) {
        return OperationResult::Failure(current_exception_text());
    }
    return OperationResult::Success();
}

OperationResult Manager::Delete(const std::string& name) {
    Log(kLogNotice, "Deleting connection %s", name);
    const auto found = Find(name);
    if (found == registry_.end()) return not_found_result;
    if ((*found)->IsRunning()) {
        try {
            (*found)->Stop();
        } catch (...) {
            // A connection that cannot be stopped must not be dropped while its thread runs.
            return OperationResult::Failure(current_exception_text());
        }
    }
    registry_.erase(found);
    saved_starts_.erase(name);
    SaveSession();
    return OperationResult::Success();
}

OperationResult Manager::StartAll() {
    Log(kLogInfo, "Starting all connections");
    OperationResult result = OperationResult::Success();
    for (const std::shared_ptr<Connection>& connection : registry_) {
        if (connection->IsRunning()) continue;
        std::string message = descriptor_shortage();
        try {
            if (message.empty()) message = connection->Start().message;
        } catch (...) {
            message = current_exception_text();
        }
        if (message.empty()) continue;
        Log(kLogErr, "Failed to start connection %s: %s", connection->Name(), message);
        result.ok = false;
        result.message += std::string(connection->Name()) + ": " + message + "\n";
    }
    return result;
}

OperationResult Manager::StopAll() {
    Log(kLogNotice, "Stopping all connections");
    saved_starts_.clear();
    OperationResult result = OperationResult::Success();
    for (const std::shared_ptr<Connection>& connection : registry_) {
        if (!connection->IsRunning()) continue;
        try {
            connection->Stop();
        } catch (...) {
            const std::string message = current_exception_text();
            Log(kLogErr, "Failed to stop connection %s: %s", connection->Name(), message);
            result.ok = false;
            result.message += std::string(connection->Name()) + ": " + message + "\n";
        }
    }
    return result;
}

OperationResult Manager::DeleteAll() {
    Log(kLogNotice, "Deleting all connections");
    const OperationResult result = StopAll();
    // Connections that refused to stop stay, so that no running thread loses its owner.
    registry_.erase(std::remove_if(registry_.begin(), registry_.end(),
                                   [](const std::shared_ptr<Connection>& c) { return !c->IsRunning(); }),
                    registry_.end());
    SaveSession();
    return result;
}

void Manager::List(pugi::xml_node node, bool names_only, bool stat, SecretForm form) {
    Log(kLogInfo, "Listing all connections (only_names=%s, stat=%s)", names_only, stat);
    pugi::xml_node list = node.append_child("list");
    if (!names_only) return DescribeEach(list, registry_, stat, form);
    for (const std::shared_ptr<Connection>& connection : registry_)
        list.append_child("connection").append_attribute("port") = connection->Name();
}

void Manager::DescribeEach(pugi::xml_node list, const Registry& connections, bool stat, SecretForm form) {
    for (const std::shared_ptr<Connection>& connection : connections) connection->AskLive(stat);
    const auto deadline = std::chrono::steady_clock::now() + Connection::kLiveAnswerLimit;
    for (const std::shared_ptr<Connection>& connection : connections)
        connection->Describe(list, stat, form, deadline);
}

bool Manager::SavedAsStarted(const Connection& connection) const {
    return connection.IsRunning() || saved_starts_.count(connection.Name()) != 0;
}

void Manager::SaveSession(const std::string& path) {
    const boost::filesystem::path shown(path);
    Log(kLogNotice, "Saving session to %s", shown);
    // A device, folder or FIFO at the path is the administrator's: never replaced.
    if (session_path_blocked(path)) return;
    pugi::xml_document document;
    // The records as this thread holds them: a save asks no connection's thread.
    pugi::xml_node list = append_envelope(document).append_child("list");
    for (const std::shared_ptr<Connection>& connection : registry_)
        connection->DescribeRecord(list, SecretForm::full, SavedAsStarted(*connection));
    // The file holds passwords in the clear (the handshake needs them): owner only.
    const std::string text = document_text(document, pugi::format_indent);
    if (const int error = write_file_atomically(path, text, S_IRUSR | S_IWUSR)) {
        Log(kLogErr, "Failed to save session file %s", shown);
        Log(kLogErr, "Saving session file %s failed: %s", shown, OsError{error});
    }
}

}  // namespace kovrel
