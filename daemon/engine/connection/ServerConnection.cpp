#include "engine/connection/ServerConnection.h"

#include <cstring>
#include <limits>

#include "engine/connection/ConnectionErrors.h"
#include "engine/tcp/server/TelnetServerWorker.h"
#include "engine/tcp/server/RawServerWorker.h"

namespace kovrel {
namespace {

// "unlimited", or an unsigned number; numbers beyond the field's range mean
// as many as it can count rather than wrapping to a negative limit.
int32_t read_client_limit(const pugi::xml_attribute& attribute) {
    if (std::strcmp(attribute.value(), "unlimited") == 0) return kUnlimitedClients;
    constexpr uint32_t largest = std::numeric_limits<int32_t>::max();
    const uint32_t value = attribute.as_uint();
    return static_cast<int32_t>(value > largest ? largest : value);
}

}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<RsaKeysProvider> keys) : TcpConnection(std::move(keys)) {}

OperationResult ServerConnection::ConfigureType(const pugi::xml_node& element, ConnectionDraft& draft) {
    if (element.child("client")) return MakeTypeMismatchError("client", "server");
    if (element.child("udp")) return MakeTypeMismatchError("udp", "server");
    const pugi::xml_node server = element.child("server");
    if (!server) return OperationResult::Success();

    OperationResult result = ConfigureTcp(server, draft);
    if (!result.ok) return result;

    ConnectionParams& params = draft.params;
    if (const pugi::xml_attribute limit = server.attribute("maxclients")) {
        const int32_t value = read_client_limit(limit);
        if (value != params.max_clients) {
            params.max_clients = value;
            if (params.telnet) return MakeProtocolMismatchError("server.maxclients", "telnet");
            draft.updates.push_back(UpdateKind::EnforceMaxClients);
        }
    }
    return OperationResult::Success();
}

void ServerConnection::DescribeType(pugi::xml_node connection, SecretForm form) const {
    const ConnectionParams& params = ParamsLocked();
    pugi::xml_node server = connection.append_child("server");
    // A Telnet server serves one peer at a time: a limit means nothing to it.
    if (params.max_clients != kUnlimitedClients && !params.telnet)
        write_number(server, "maxclients", params.max_clients);
    DescribeLocal(server);
    DescribeAccess(server);
    DescribeTcp(server, form);
}

std::unique_ptr<Worker> ServerConnection::CreateWorker() {
    if (TelnetEnabled()) return std::make_unique<TelnetServerWorker>(this, KeysProvider());
    return std::make_unique<RawServerWorker>(this, KeysProvider());
}

}  // namespace kovrel
