#include "engine/tcp/RawTcpWorker.h"

namespace kovrel {

// A held peer is not read again until the serial queue drops below its mark,
// and the queue takes every read under way (TcpWorker::SerialQueueLimit): raw
// data is dropped only when the device takes nothing for the write time limit.

void RawTcpWorker::OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) {
    Log(kLogVerbose, "Received %d bytes from %s", length, peer->name);
    if (!AcceptIncomingFrom(peer)) return;
    latest = peer->remote;
    WriteToSerial(data, length);
}

}  // namespace kovrel
