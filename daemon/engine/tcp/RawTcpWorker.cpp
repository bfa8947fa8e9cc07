#include "engine/tcp/RawTcpWorker.h"

namespace kovrel {

// A held peer is not read again until the serial queue drops below its mark,
// and one more read always fits above the mark: raw data is never dropped.
static_assert(RawTcpWorker::kRawPeerReadSize <= SerialWriteQueue::kLimit - Worker::kSerialQueueMark);

void RawTcpWorker::OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) {
    Log(kLogVerbose, "Received %d bytes from %s", length, peer->name);
    if (!AcceptIncomingFrom(peer)) return;
    latest = peer->remote;
    WriteToSerial(data, length);
}

}  // namespace kovrel
