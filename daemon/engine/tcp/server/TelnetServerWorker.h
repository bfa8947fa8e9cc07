#pragma once
// The worker of a Telnet `server` connection: one peer at a time, and its own
// port commands in the server's code form.

#include "engine/tcp/TelnetWorker.h"
#include "engine/tcp/server/ServerMixin.h"

namespace kovrel {

class TelnetServerWorker final : public ServerMixin<TelnetWorker> {
public:
    using ServerMixin::ServerMixin;

private:
    bool IsClient() const override { return false; }
};

}  // namespace kovrel
