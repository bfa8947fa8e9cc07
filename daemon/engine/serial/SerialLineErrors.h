#pragma once
// Failed modem-line ioctls of a connection's ports, summarised over the
// connection's run rather than anew for each port: a device that keeps
// coming back without modem lines would otherwise log its first failure at
// every return. Used on its owner's event loop only.

#include <asio/io_context.hpp>

#include "engine/log/Loggable.h"
#include "engine/log/RepeatedErrorLog.h"

namespace kovrel {

class SerialLineErrors {
public:
    SerialLineErrors(asio::io_context& loop, const Loggable& owner);

    // Logs the counts not yet summarised (at stop).
    void Flush();

    RepeatedErrorLog get;  // reading the lines: a peer's request, the line poll
    RepeatedErrorLog set;  // setting them
};

}  // namespace kovrel
