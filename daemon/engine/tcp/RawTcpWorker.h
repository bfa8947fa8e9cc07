#pragma once
// A TCP worker that carries raw bytes: what an accepted peer sends goes to the
// serial port as it is. The roles say whom the access rules pick.

#include "engine/tcp/TcpWorker.h"

namespace kovrel {

class RawTcpWorker : public TcpWorker {
public:
    static constexpr size_t kRawPeerReadSize = 16 * 1024;

    using TcpWorker::TcpWorker;

protected:
    void OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) override;
    // Raw peers read more at a time: fewer wake-ups per megabyte.
    size_t PeerReadSize() const override { return kRawPeerReadSize; }
    // Whether the incoming rule lets this listed peer write to the serial port.
    virtual bool AcceptIncomingFrom(const PeerPtr& peer) = 0;
};

}  // namespace kovrel
