#pragma once
// The registry of one run's connections and the keeper of the session file.
// Used only on the main thread, so it has no lock; it reads a connection's name
// and running state without the connection's mutex.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "engine/connection/Connection.h"
#include "engine/log/Loggable.h"

namespace kovrel {

class RsaKeysProvider;

// The result of every operation on a name that no connection has.
extern const OperationResult not_found_result;

class Manager final : private Loggable {
public:
    using Registry = std::vector<std::shared_ptr<Connection>>;

    // `session_path` is where every save writes; `keys` goes to every TCP connection.
    Manager(std::shared_ptr<RsaKeysProvider> keys, std::string session_path);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    const char* Name() const override { return "manager"; }

    // Creates, configures and registers a connection from its `connection`
    // element, then saves the session unless `save` is false (while loading).
    OperationResult CreateConnection(const pugi::xml_node& node, bool save = true);

    Registry::iterator Find(const std::string& name);
    Registry::iterator End() { return registry_.end(); }
    const Registry& Connections() const { return registry_; }

    OperationResult Start(const std::string& name);
    // Start for a connection the session file holds as started: one that
    // fails stays started in the file, so that the next daemon start tries it
    // again, until it runs or is stopped.
    OperationResult StartSaved(const std::string& name);
    OperationResult Stop(const std::string& name);
    OperationResult Delete(const std::string& name);

    // Each acts on every connection it can; a failure names each connection
    // that failed, one "NAME: REASON" line each.
    OperationResult StartAll();
    OperationResult StopAll();
    OperationResult DeleteAll();

    // Appends a `list` of every connection, names only or full descriptions
    // (with statistics when asked), in the form given.
    void List(pugi::xml_node node, bool names_only, bool stat, SecretForm form = SecretForm::full);

    // Appends the descriptions of `connections` to `list`: every running one is
    // asked first, then all are waited for against one deadline, so that busy
    // connections cost a request one wait, not one each.
    static void DescribeEach(pugi::xml_node list, const Registry& connections, bool stat, SecretForm form);

    // Whether the session file records the connection as started.
    bool SavedAsStarted(const Connection& connection) const;

    void SaveSession(const std::string& path);
    void SaveSession() { SaveSession(session_path_); }

    const std::string& SessionPath() const { return session_path_; }

private:
    // Declared first so that it is destroyed last: the key cache goes before the connections.
    Registry registry_;
    std::shared_ptr<RsaKeysProvider> keys_;
    std::string session_path_;
    // Connections saved as started whose start at load failed.
    std::set<std::string> saved_starts_;
};

}  // namespace kovrel
