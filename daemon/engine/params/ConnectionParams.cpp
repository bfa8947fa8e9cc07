/*
 * Equality for the settings records, comparing every field through std::tie tuples; the inline !=
 * operators negate these.
 */
#include "engine/params/ConnectionParams.h"

#include <tuple>

namespace kovrel {

bool SerialSettings::operator==(const SerialSettings& other) const {
    return std::tie(baud_rate, parity, data_bits, stop_bits, flow_control) ==
           std::tie(other.baud_rate, other.parity, other.data_bits, other.stop_bits, other.flow_control);
}

bool PacketSettings::operator==(const PacketSettings& other) const {
    // An absent delimiter equals only another absent one, so delimiter 0 differs from no
    // delimiter.
    return std::tie(pause, wait, bytes, delimiter) ==
           std::tie(other.pause, other.wait, other.bytes, other.delimiter);
}

bool ProxySettings::operator==(const ProxySettings& other) const {
    return std::tie(type, user, password, address, dns) ==
           std::tie(other.type, other.user, other.password, other.address, other.dns);
}

bool SecuritySettings::operator==(const SecuritySettings& other) const {
    return encrypt == other.encrypt && password == other.password;
}

bool KeepAliveSettings::operator==(const KeepAliveSettings& other) const {
    // enabled is compared along with the timings, so two disabled settings with different idle
    // times still differ.
    return std::tie(enabled, idle, interval, count) ==
           std::tie(other.enabled, other.idle, other.interval, other.count);
}

}  // namespace kovrel
