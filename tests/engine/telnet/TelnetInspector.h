#pragma once
// Reads and sets the inner state of a Telnet engine, for checks that its
// interface cannot express (ring indexes, reply counters near their limit).

#include <string>

#include "engine/telnet/Telnet.h"

namespace kovrel {

class TelnetInspector {
public:
    // Empty when the ring's indexes and counts agree and are in range, else what is wrong.
    static std::string RingFault(const Telnet& engine) {
        const size_t size = Telnet::kRingSize;
        if (engine.read_index >= size) return "read index out of range";
        if (engine.write_index >= size) return "write index out of range";
        if (engine.used_ > size) return "more bytes held than the ring has";
        if ((engine.read_index + engine.used_) % size != engine.write_index)
            return "indexes disagree with the count";
        if (engine.used_ == 0 && engine.read_index != 0) return "empty ring not reset";
        if (engine.subnegotiation_scanned_ > engine.used_) return "searched beyond the held bytes";
        return "";
    }
    static size_t Held(const Telnet& engine) { return engine.used_; }
    static int& PendingReplies(Telnet& engine, int form, int code) {
        return engine.pending_replies[form][code];
    }
};

}  // namespace kovrel
