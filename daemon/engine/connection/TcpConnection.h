#pragma once
// What client and server connections share: socket options, Telnet, on-demand
// opening, the handshake's security settings and the RSA key cache.

#include <memory>

#include "engine/connection/Connection.h"

namespace kovrel {

class RsaKeysProvider;

class TcpConnection : public Connection {
public:
    ~TcpConnection() override;

    // The key cache every worker of this connection hands to its handshakes.
    const std::shared_ptr<RsaKeysProvider>& KeysProvider() const { return keys_; }

protected:
    explicit TcpConnection(std::shared_ptr<RsaKeysProvider> keys);

    // The flag that chooses between the raw and the Telnet worker, read under the mutex.
    bool TelnetEnabled() const;

    // Nagle, keepalive, Telnet, on demand, security, then the endpoints.
    static OperationResult ConfigureTcp(const pugi::xml_node& mode, ConnectionDraft& draft);

    // `ondemand` and `nagle`, then `keepalive`, `security` and `telnet`.
    void DescribeTcp(pugi::xml_node mode, SecretForm form) const;

private:
    static OperationResult ConfigureTelnet(const pugi::xml_node& mode, ConnectionDraft& draft);

    std::shared_ptr<RsaKeysProvider> keys_;
};

}  // namespace kovrel
