#pragma once
// The parameter record of one connection and its sub-records, with the
// defaults every connection type starts from. Guarded by the owning
// connection's mutex; the record itself holds no lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrel {

// A fixed list of words; a setting stores the index of its word.
template <std::size_t N>
using WordTable = std::array<const char*, N>;

// Index of the word in the table (exact, case-sensitive), or nothing.
template <std::size_t N>
std::optional<int> find_word(const WordTable<N>& table, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (word == table[i]) return static_cast<int>(i);
    return std::nullopt;
}

// The word of an index; an index outside the table gives the first word.
template <std::size_t N>
const char* word_of(const WordTable<N>& table, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) return table[0];
    return table[static_cast<std::size_t>(index)];
}

inline constexpr WordTable<5> parity_words{"none", "odd", "even", "mark", "space"};
inline constexpr WordTable<3> stop_bits_words{"1", "1.5", "2"};
inline constexpr WordTable<3> flow_control_words{"none", "sw", "hw"};

// Indexes into the tables above.
enum Parity : int { kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace };
enum StopBits : int { kStopBitsOne, kStopBitsOneAndHalf, kStopBitsTwo };
enum FlowControl : int { kFlowNone, kFlowSoftware, kFlowHardware };

struct SerialSettings {
    uint32_t baud_rate = 9600;     // bits per second
    int parity = kParityNone;      // index into parity_words
    uint32_t data_bits = 8;        // 5..8
    int stop_bits = kStopBitsOne;  // index into stop_bits_words
    int flow_control = kFlowNone;  // index into flow_control_words

    bool operator==(const SerialSettings& other) const;
    bool operator!=(const SerialSettings& other) const { return !(*this == other); }
};

// How serial reads are cut into network packets; all zero and no delimiter
// sends every read at once.
struct PacketSettings {
    uint32_t pause = 0;                // milliseconds of silence that end a packet
    uint32_t wait = 0;                 // milliseconds a packet may wait at most
    uint32_t bytes = 0;                // byte count that ends a packet
    std::optional<uint8_t> delimiter;  // character that ends a packet

    bool operator==(const PacketSettings& other) const;
    bool operator!=(const PacketSettings& other) const { return !(*this == other); }
};

struct RemoteNode {
    std::string host;  // a name or an address text, IPv6 without brackets
    uint16_t port = 0;

    bool operator==(const RemoteNode& other) const { return host == other.host && port == other.port; }
    bool operator!=(const RemoteNode& other) const { return !(*this == other); }
};

// Which peers receive serial data (outgoing) or may write to the port (incoming).
enum class AccessMode : uint8_t { none, first, last, latest, all };
inline constexpr WordTable<5> access_mode_words{"none", "first", "last", "latest", "all"};

enum class ProxyType : int { none, socks4, socks5, http };
inline constexpr WordTable<4> proxy_type_words{"none", "socks4", "socks5", "http"};

// Stored, compared and described only: connections always reach their remotes directly.
struct ProxySettings {
    ProxyType type = ProxyType::none;
    std::string user;
    std::string password;
    std::string address;
    bool dns = false;

    bool operator==(const ProxySettings& other) const;
    bool operator!=(const ProxySettings& other) const { return !(*this == other); }
};

// The peer handshake: encryption and the shared password (UTF-8).
struct SecuritySettings {
    bool encrypt = false;
    std::string password;

    bool operator==(const SecuritySettings& other) const;
    bool operator!=(const SecuritySettings& other) const { return !(*this == other); }
};

struct KeepAliveSettings {
    bool enabled = true;
    uint32_t idle = 7;      // seconds
    uint32_t interval = 1;  // seconds
    uint32_t count = 9;     // probes

    bool operator==(const KeepAliveSettings& other) const;
    bool operator!=(const KeepAliveSettings& other) const { return !(*this == other); }
};

// Client limit of a server that has none.
inline constexpr int32_t kUnlimitedClients = -1;

struct ConnectionParams {
    bool virtual_port = false;
    bool telnet = false;
    bool on_demand = false;
    SerialSettings serial;
    PacketSettings packets;
    uint16_t local_port = 0;       // 0: none
    std::optional<bool> local_v6;  // absent: both families; true: IPv6 only; false: IPv4 only
    std::vector<RemoteNode> remotes;
    int32_t max_clients = kUnlimitedClients;
    uint32_t reconnect = 5000;  // milliseconds; 0: never
    ProxySettings proxy;
    SecuritySettings security;
    KeepAliveSettings keepalive;
    bool nagle = true;
    AccessMode incoming = AccessMode::all;
    AccessMode outgoing = AccessMode::all;
    uint32_t poll = 0;  // modem-line poll interval, milliseconds; 0: no polling
};

// The outcome of a configuration or manager operation; a failure's message
// reaches the control client.
struct OperationResult {
    bool ok = true;
    std::string message;

    static OperationResult Success() { return {}; }
    static OperationResult Failure(std::string text) { return {false, std::move(text)}; }
};

}  // namespace kovrel
