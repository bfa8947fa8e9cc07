#pragma once
// One control request in, one reply out: the envelope check, the dispatch on
// the command and every command's reply. Knows nothing of sockets, so tables of
// messages can test it.

#include <string>

#include <pugixml.hpp>

#include "engine/params/ConnectionParams.h"
#include "engine/log/Loggable.h"
#include "service/ConnectionTargets.h"

namespace kovrel {

class Manager;

// Appends `success` or `failure`, with the message as text when there is one.
pugi::xml_node append_result(const OperationResult& result, pugi::xml_node node);

// What the connection must do after one message.
struct ControlOutcome {
    enum class Action {
        reply,   // write `reply`, then read the next request
        ignore,  // malformed XML: no reply, keep reading
        close,   // not our envelope: no reply, close the connection
    };
    Action action;
    std::string reply;
};

class ControlCommands final : private Loggable {
public:
    explicit ControlCommands(Manager& manager) : manager_(&manager) {}

    const char* Name() const override { return "control"; }

    // Everything received so far, parsed as one document.
    ControlOutcome HandleMessage(const std::string& message);

private:
    using ApplyAll = OperationResult (Manager::*)();
    using ApplyOne = OperationResult (Manager::*)(const std::string&);

    void Dispatch(const pugi::xml_node& command, pugi::xml_node root);
    void Version(const pugi::xml_node& command, pugi::xml_node root);
    void Add(const pugi::xml_node& command, pugi::xml_node root);
    void Export(const pugi::xml_node& command, pugi::xml_node root);
    void Show(const pugi::xml_node& command, pugi::xml_node root);
    void Update(const pugi::xml_node& command, pugi::xml_node root);
    void LogLevel(const pugi::xml_node& command, pugi::xml_node root);
    void ApplyToConnections(const ConnectionTargets& targets, ApplyAll all, ApplyOne one,
                            pugi::xml_node root);

    Manager* manager_;
};

}  // namespace kovrel
