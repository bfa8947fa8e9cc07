#pragma once
// The worker of a `udp` connection: every packet cut from the serial data goes
// out as one datagram to the remotes the outgoing rule picks; every datagram
// on the local port whose sender the incoming rule accepts is written to the
// serial port.
//
// Threads: OpenNetwork runs on the main thread before the workloop's thread
// exists; everything else runs on the workloop; lookups run on the process's
// lookup threads (HostLookup), which only post their results back. Pending
// handlers capture `this`, which is safe because the workloop belongs to this
// object and is destroyed with it without running what is still queued.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/lookup/HostLookup.h"
#include "engine/worker/Worker.h"

namespace kovrel {

class UdpWorker : public Worker {
public:
    using Endpoint = asio::ip::udp::endpoint;

    explicit UdpWorker(Connection* connection);
    ~UdpWorker() override;

    void DescribeStatus(pugi::xml_node stat) override;

    // "address:port", IPv6 addresses without brackets.
    static std::string EndpointText(const Endpoint& endpoint);

    // Binds the local port in the families the flag asks for; with both
    // asked for, one is enough.
    std::string OpenNetwork() override;

protected:
    void Start() override;
    void Stop() override;
    void WriteFromSerial(const uint8_t* data, size_t length) override;

private:
    // One socket and the one receive it keeps pending. The buffer holds a
    // whole datagram, so nothing is ever cut.
    struct Receiver {
        explicit Receiver(asio::io_context& loop) : socket(loop), retry(loop) {}
        asio::ip::udp::socket socket;
        asio::steady_timer retry;  // paces restarts after repeated receive errors
        Endpoint sender;
        unsigned failures = 0;
        std::array<uint8_t, 65536> buffer;
    };
    using Packet = std::shared_ptr<std::vector<uint8_t>>;
    // Packet buffers kept for reuse; a steady stream then allocates nothing per packet.
    static constexpr size_t kPacketPoolSize = 16;

    // Looks the remotes up one after another, in their configured order,
    // without holding the workloop.
    void ResolveRemotes();
    void ResolveNext();
    // Takes one remote's result and goes on with the next remote, whatever fails.
    void OnResolved(const std::error_code& error, const HostLookup::Results& results);
    // Adds the addresses of a remote that was found.
    void TakeAddresses(const RemoteNode& remote, const std::error_code& error,
                       const HostLookup::Results& results);
    // An IPv4-mapped address as the IPv4 address it maps, when the IPv4 socket
    // is open: the IPv6 socket is v6-only, so it could not reach it, and the
    // remote's datagrams arrive from the IPv4 address, which the incoming
    // rules compare with the remotes. Any other endpoint as it is.
    Endpoint Reachable(const Endpoint& endpoint) const;
    // The remotes are as known as they will be: the serial port is read from now on.
    void LookupsEnded();
    std::error_code Bind(const asio::ip::udp& family, asio::ip::udp::socket& socket, uint16_t port);
    void StartReceive(Receiver& receiver);
    void OnReceive(Receiver& receiver, const std::error_code& error, size_t n);
    bool Accepts(AccessMode incoming, const Endpoint& sender);
    Packet MakePacket(const uint8_t* data, size_t length);
    void SendTo(const Packet& packet, const std::vector<Endpoint>& list);
    void SendOne(const Packet& packet, const Endpoint& destination);
    asio::ip::udp::socket* SocketFor(const Endpoint& destination);

    std::vector<RemoteNode> remotes_;  // as configured when the worker started; emptied by Stop
    size_t next_lookup_ = 0;           // index in remotes_ of the lookup under way
    RepeatedErrorLog send_errors_;
    RepeatedErrorLog receive_errors_;
    std::unique_ptr<Receiver> receiver_v4;
    std::unique_ptr<Receiver> receiver_v6;
    // One list per remote whose lookup gave addresses, in the order of the
    // remotes; complete once every lookup has ended ("last" waits for that).
    std::vector<std::vector<Endpoint>> resolved_remotes;
    bool lookups_done_ = false;
    Endpoint latest_sender;            // set once its port is not 0
    std::vector<Packet> packet_pool_;  // a buffer only the pool holds has no send pending
    // Declared last, so that it goes first: no result arrives for a destroyed member.
    HostLookup lookup_;
};

}  // namespace kovrel
