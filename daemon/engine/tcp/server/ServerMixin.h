#pragma once
// Joins the server role to a TCP worker: T is the worker that decides what
// peer data means (raw or Telnet) and how many peers it takes
// (CanAcceptPeer), AbstractServer listens and accepts.
//
// Threads: as for the worker, everything runs on the workloop.

#include <memory>
#include <type_traits>
#include <utility>

#include "engine/connection/Connection.h"
#include "engine/tcp/PeerStats.h"
#include "engine/tcp/TcpWorker.h"
#include "engine/tcp/server/AbstractServer.h"

namespace kovrel {

template <typename T>
class ServerMixin : public T, private AbstractServer {
    static_assert(std::is_base_of_v<TcpWorker, T>, "the server role joins a TCP worker");

public:
    ServerMixin(Connection* owner, std::shared_ptr<RsaKeysProvider> key_cache)
        : T(owner, std::move(key_cache)), AbstractServer(this->workloop) {}

    void DescribeStatus(pugi::xml_node stat) override {
        DescribePeers(stat, this->peers, handshaking_peers(this->handshakes), this->latest);
    }

    std::string OpenNetwork() override { return OpenListeners(); }

protected:
    void Start() override { StartAcceptors(); }
    // Peers are left to the worker's destruction.
    void Stop() override { StopAcceptors(); }
    // A slot is free: an arrival waiting in the backlog may be accepted.
    void OnHandshakeEnded() override { ResumeAccepting(); }

private:
    void OnAccepted(const std::shared_ptr<Peer>& peer) override { this->Handshake(peer); }

    // The worker's own limit, checked again when the handshake ends; the
    // handshake slots are counted before a connection is taken.
    bool CanAccept() override { return this->CanAcceptPeer(); }
    size_t HandshakesUnderWay() override { return this->handshakes.size(); }

    LocalSettings GetLocal() override {
        return this->WithParams([](const ConnectionParams& params) {
            return LocalSettings{params.local_port, params.local_v6};
        });
    }
};

}  // namespace kovrel
