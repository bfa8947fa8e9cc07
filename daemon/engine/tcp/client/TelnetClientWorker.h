#pragma once
// The worker of a Telnet `client` connection: it connects to the first
// configured remote only, and starts its own port commands in the client's
// code form.

#include "engine/tcp/TelnetWorker.h"
#include "engine/tcp/client/ClientMixin.h"

namespace kovrel {

class TelnetClientWorker final : public ClientMixin<TelnetWorker> {
public:
    using ClientMixin::ClientMixin;

protected:
    void Start() override { ConnectToFirstRemote(); }

private:
    bool IsClient() const override { return true; }
};

}  // namespace kovrel
