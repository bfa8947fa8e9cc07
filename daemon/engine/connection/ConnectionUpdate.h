#pragma once
// The changes a running connection's worker must act on after a configuration,
// and the callable that performs one of them on the worker's own thread.

#include <functional>
#include <vector>

#include "engine/params/ConnectionParams.h"

namespace kovrel {

class Worker;

// A task run on the worker's thread against the connection's worker.
using ConnectionUpdate = std::function<void(Worker*)>;

// One update a configuration asks for, named after the worker operation that
// carries it out. Recorded in the order the configuration met the changes.
enum class UpdateKind {
    ResetPauseTimer,       // Worker: `pause` changed
    ResetWaitTimer,        // Worker: `wait` changed
    UpdateSerialSettings,  // Worker: a `serial` attribute was given, changed or not
    UpdateReconnect,       // TcpWorker: `reconnect` changed
    ApplySocketOptions,    // TcpWorker: `nagle` or a `keepalive` attribute changed
    RestartPolling,        // TelnetWorker: `poll` changed
    EnforceMaxClients,     // RawServerWorker: `maxclients` changed
};

const char* update_name(UpdateKind kind);

// The working copy one configuration reads into; committed only when every
// rule holds.
struct ConnectionDraft {
    ConnectionParams params;
    std::vector<UpdateKind> updates;
    bool running = false;  // whether the connection ran when the configuration began
};

}  // namespace kovrel
