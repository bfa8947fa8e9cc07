#pragma once
// Joins the client role to a TCP worker: T is the worker that decides what
// peer data means (raw or Telnet), AbstractClient keeps the remotes. The
// concrete worker chooses in its Start whether it connects every remote or
// the first one only.
//
// Threads: as for the worker, everything runs on the workloop.

#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "engine/connection/Connection.h"
#include "engine/tcp/PeerStats.h"
#include "engine/tcp/TcpWorker.h"
#include "engine/tcp/client/AbstractClient.h"

namespace kovrel {

template <typename T>
class ClientMixin : public T, private AbstractClient {
    static_assert(std::is_base_of_v<TcpWorker, T>, "the client role joins a TCP worker");

public:
    using PeerPtr = TcpWorker::PeerPtr;

    ClientMixin(Connection* owner, std::shared_ptr<RsaKeysProvider> key_cache)
        : T(owner, std::move(key_cache)), AbstractClient(this->workloop) {}

    void DescribeStatus(pugi::xml_node stat) override {
        DescribePeers(stat, this->peers, handshaking_peers(this->handshakes), this->latest);
    }

protected:
    using RemoteState = AbstractClient::RemoteState;
    using AbstractClient::FirstConnected;
    using AbstractClient::LastConnected;
    using AbstractClient::RemotePeerAt;

    // For the concrete worker's Start: every configured remote, or the first one only.
    void ConnectToAllRemotes() { ConnectAll(ConfiguredRemotes()); }
    void ConnectToFirstRemote() { ConnectFirst(ConfiguredRemotes()); }

    void Stop() override { StopRemotes(); }

    // A failed peer leaves the worker as T handles it; its remote becomes
    // unconnected and, unless the failure was a cancellation, reconnects later.
    void OnPeerError(const PeerPtr& peer, const std::error_code& error) override {
        T::OnPeerError(peer, error);
        ReleaseFailedPeer(peer, error);
    }

private:
    std::vector<RemoteNode> ConfiguredRemotes() const {
        return this->WithParams([](const ConnectionParams& params) { return params.remotes; });
    }

    void OnConnected(const std::shared_ptr<Peer>& peer) override { this->Handshake(peer); }

    RepeatedErrorLog* PeerFailureLog(const Peer& peer) override { return PeerErrorsOf(peer); }

    uint32_t GetReconnectInterval() override {
        return this->WithParams([](const ConnectionParams& params) { return params.reconnect; });
    }
};

}  // namespace kovrel
