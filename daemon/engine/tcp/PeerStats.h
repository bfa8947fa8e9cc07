#pragma once
// The `peer` elements of a TCP connection's statistics, written by both roles.
// They use only what a peer stored when it was made and its atomic counters,
// so a report never depends on a socket that may have failed since.

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "engine/tcp/Peer.h"

namespace kovrel {

// Appends one `peer` element with `endpoint`, `port`, `read` and `written`, and returns it.
pugi::xml_node AppendPeerStats(pugi::xml_node stat, const std::string& endpoint, uint16_t port, uint64_t read,
                               uint64_t written);

// The same for a connected peer: its remote endpoint, its local port and its byte counters.
pugi::xml_node AppendPeerStats(pugi::xml_node stat, const Peer& peer);

// `status` goes last, after the four attributes of AppendPeerStats.
void SetPeerStatus(pugi::xml_node peer, const char* status);

// Peers that completed their handshake; those still in it are not counted.
void SetConnectionCount(pugi::xml_node stat, size_t listed);

// The peers of a handshake map, in the map's order.
template <typename Handshakes>
std::vector<const Peer*> handshaking_peers(const Handshakes& handshakes) {
    std::vector<const Peer*> list;
    list.reserve(handshakes.size());
    for (const auto& entry : handshakes) list.push_back(entry.first.get());
    return list;
}

}  // namespace kovrel
