/*
 * Writes the `peer` elements of the statistics with pugixml, always in the order endpoint, port,
 * read, written, with status appended after them when set. The values come from the peer's stored
 * name, its stored port and its atomic counters.
 */
#include "engine/tcp/PeerStats.h"

namespace kovrel {

pugi::xml_node AppendPeerStats(pugi::xml_node stat, const std::string& endpoint, uint16_t port, uint64_t read,
                               uint64_t written) {
    pugi::xml_node peer = stat.append_child("peer");
    peer.append_attribute("endpoint").set_value(endpoint.c_str());
    // The casts select pugixml's unsigned overloads of set_value for the 16-bit and 64-bit values.
    peer.append_attribute("port").set_value(static_cast<unsigned>(port));
    peer.append_attribute("read").set_value(static_cast<unsigned long long>(read));
    peer.append_attribute("written").set_value(static_cast<unsigned long long>(written));
    return peer;
}

pugi::xml_node AppendPeerStats(pugi::xml_node stat, const Peer& peer) {
    // The two counters are loaded one after the other, so `read` and `written` may come from
    // slightly different moments.
    return AppendPeerStats(stat, peer.name, peer.local_port(), peer.bytes_received.load(),
                           peer.bytes_sent.load());
}

void SetPeerStatus(pugi::xml_node peer, const char* status) {
    peer.append_attribute("status").set_value(status);
}

void SetConnectionCount(pugi::xml_node stat, size_t listed) {
    stat.append_attribute("conn_count").set_value(static_cast<unsigned long long>(listed));
}

}  // namespace kovrel
