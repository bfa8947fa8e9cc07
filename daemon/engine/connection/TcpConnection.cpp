#include "engine/connection/TcpConnection.h"

#include "engine/connection/ConnectionErrors.h"

namespace kovrel {

TcpConnection::TcpConnection(std::shared_ptr<RsaKeysProvider> keys) : keys_(std::move(keys)) {}

TcpConnection::~TcpConnection() {
    // The worker hands the key cache to its handshakes.
    StopBeforeDestruction();
    keys_.reset();
}

bool TcpConnection::TelnetEnabled() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return ParamsLocked().telnet;
}

OperationResult TcpConnection::ConfigureTcp(const pugi::xml_node& mode, ConnectionDraft& draft) {
    ConnectionParams& params = draft.params;
    bool socket_options = read_bool(mode, "nagle", params.nagle);
    if (const pugi::xml_node keepalive = mode.child("keepalive")) {
        socket_options |= read_bool(keepalive, "enabled", params.keepalive.enabled);
        socket_options |= read_uint(keepalive, "interval", params.keepalive.interval);
        socket_options |= read_uint(keepalive, "idle", params.keepalive.idle);
        socket_options |= read_uint(keepalive, "count", params.keepalive.count);
    }
    if (socket_options) draft.updates.push_back(UpdateKind::ApplySocketOptions);

    OperationResult result = ConfigureTelnet(mode, draft);
    if (!result.ok) return result;

    if (read_bool(mode, "ondemand", params.on_demand) && draft.running)
        return MakeRunningChangeError("ondemand");

    if (const pugi::xml_node security = mode.child("security")) {
        bool changed = read_bool(security, "encrypt", params.security.encrypt);
        changed |= read_text(security, "password", params.security.password);
        if (changed && draft.running) return MakeRunningChangeError("security");
    }
    return ConfigureEndpoints(mode, draft);
}

OperationResult TcpConnection::ConfigureTelnet(const pugi::xml_node& mode, ConnectionDraft& draft) {
    const pugi::xml_node telnet = mode.child("telnet");
    if (!telnet) return OperationResult::Success();
    ConnectionParams& params = draft.params;
    if (read_bool(telnet, "enabled", params.telnet)) {
        if (draft.running) return MakeRunningChangeError("telnet.enabled");
        // Settings the new protocol refuses go back to their neutral values,
        // so that every description of the record can be configured again.
        if (params.telnet) {
            params.incoming = AccessMode::all;
            params.outgoing = AccessMode::all;
        } else {
            params.poll = 0;
        }
    }
    if (read_uint(telnet, "poll", params.poll)) {
        if (!params.telnet) return MakeProtocolMismatchError("telnet.poll", "raw");
        draft.updates.push_back(UpdateKind::RestartPolling);
    }
    return OperationResult::Success();
}

void TcpConnection::DescribeTcp(pugi::xml_node mode, SecretForm form) const {
    const ConnectionParams& params = ParamsLocked();
    write_bool(mode, "ondemand", params.on_demand);
    write_bool(mode, "nagle", params.nagle);
    pugi::xml_node keepalive = mode.append_child("keepalive");
    write_bool(keepalive, "enabled", params.keepalive.enabled);
    write_number(keepalive, "idle", params.keepalive.idle);
    write_number(keepalive, "interval", params.keepalive.interval);
    write_number(keepalive, "count", params.keepalive.count);
    pugi::xml_node security = mode.append_child("security");
    write_bool(security, "encrypt", params.security.encrypt);
    write_secret(security, "password", params.security.password, form);
    pugi::xml_node telnet = mode.append_child("telnet");
    write_bool(telnet, "enabled", params.telnet);
    write_number(telnet, "poll", params.poll);
}

}  // namespace kovrel
