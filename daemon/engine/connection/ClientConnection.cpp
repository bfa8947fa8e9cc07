/*
 * Handles the `client` mode element of a connection that dials out. ConfigureType refuses the
 * elements of the other modes, reads the reconnect interval and the proxy into the draft, and
 * passes the same element on to ConfigureTcp for the shared TCP settings. DescribeType writes them
 * back in the same shape: reconnect, proxy, remotes with access, then the TCP part. CreateWorker
 * picks the Telnet or the raw client worker from the record's Telnet setting.
 */
#include "engine/connection/ClientConnection.h"

#include "engine/connection/ConnectionErrors.h"
#include "engine/tcp/client/TelnetClientWorker.h"
#include "engine/tcp/client/RawClientWorker.h"

namespace kovrel {

ClientConnection::ClientConnection(std::shared_ptr<RsaKeysProvider> keys) : TcpConnection(std::move(keys)) {}

OperationResult ClientConnection::ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) {
    // These checks come before the look for `client`, so a `server` or `udp` element fails even
    // when no `client` element is present.
    if (element.child("server")) return MakeTypeMismatchError("server", "client");
    if (element.child("udp")) return MakeTypeMismatchError("udp", "client");
    const pugi::xml_node client = element.child("client");
    // Without a `client` element ConfigureTcp is not called either, so the TCP settings are read
    // only from inside `client`.
    if (!client) return OperationResult::Success();

    ConnectionParams& params = draft.params;
    // The interval is read at each use; the update only tells the worker.
    if (read_uint(client, "reconnect", params.reconnect))
        draft.updates.push_back(UpdateKind::UpdateReconnect);

    if (const pugi::xml_node proxy = client.child("proxy")) {
        // Combined with |= rather than ||, so every proxy field is read into the draft even after
        // one has already reported true.
        bool changed = read_proxy_type(proxy, "type", params.proxy.type);
        changed |= read_text(proxy, "address", params.proxy.address);
        changed |= read_text(proxy, "user", params.proxy.user);
        changed |= read_text(proxy, "password", params.proxy.password);
        changed |= read_bool(proxy, "dns", params.proxy.dns);
        // The draft is not committed on this error, so none of the proxy fields is stored.
        if (changed && draft.running) return MakeRunningChangeError("proxy");
    }
    return ConfigureTcp(client, draft);
}

void ClientConnection::DescribeType(pugi::xml_node connection, SecretForm form) const {
    // No lock here: DescribeRecord holds the mutex when it calls DescribeType.
    const ConnectionParams& params = ParamsLocked();
    pugi::xml_node client = connection.append_child("client");
    // Written even when 0, so that "never reconnect" survives a save and a restart.
    write_number(client, "reconnect", params.reconnect);
    pugi::xml_node proxy = client.append_child("proxy");
    // The enum is stored by number and written as its word from proxy_type_words.
    write_text(proxy, "type", word_of(proxy_type_words, static_cast<int>(params.proxy.type)));
    write_text(proxy, "address", params.proxy.address);
    write_text(proxy, "user", params.proxy.user);
    write_secret(proxy, "password", params.proxy.password, form);
    write_bool(proxy, "dns", params.proxy.dns);
    // DescribeRemotes also appends `access`, so the element ends remotes, access, then the TCP
    // settings.
    DescribeRemotes(client);
    DescribeTcp(client, form);
}

std::unique_ptr<Worker> ClientConnection::CreateWorker() {
    // Both workers receive this connection and the shared key provider; only the Telnet setting
    // decides between them.
    if (TelnetEnabled()) return std::make_unique<TelnetClientWorker>(this, KeysProvider());
    return std::make_unique<RawClientWorker>(this, KeysProvider());
}

}  // namespace kovrel
