// The handshake against an independent peer in Python (handshake_peer.py),
// over a real loopback TCP connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "engine/handshake/HandshakeResult.h"
#include "engine/handshake/Handshaker.h"
#include "support/CapturedLog.h"
#include "support/Hex.h"
#include "support/Python.h"
#include "support/TcpPeer.h"

namespace kovrel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr const char* kPeerName = "127.0.0.1:4000";

Bytes pattern(int seed, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// The bytes after the handshake: the peer sends one block, this end answers.
// Returns whether the peer's block arrived intact.
bool exchange_data(int fd, Rc4Pair* ciphers) {
    HandshakeSocket socket(fd);
    Bytes received(3000);
    if (socket.Read(received.data(), received.size())) return false;
    if (ciphers)
        rc4_crypt((*ciphers)[0], received.data(), received.data(), static_cast<int>(received.size()));
    Bytes answer = pattern(11, 2500);
    if (ciphers) rc4_crypt((*ciphers)[1], answer.data(), answer.data(), static_cast<int>(answer.size()));
    if (socket.Write(answer.data(), answer.size())) return false;
    return received == pattern(7, 3000);
}

std::string peer_script() {
    const std::string here = __FILE__;
    return "import sys\nsys.path.insert(0, '" + here.substr(0, here.rfind('/')) +
           "')\nimport handshake_peer\nhandshake_peer.main()\n";
}

std::map<std::string, std::string> parse_report(const std::string& text) {
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

std::string json_text(const std::string& text) {
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

// One key cache for a suite of tests: generating keys is slow under the
// sanitizers. It ends with its suite, so its thread never outlives OpenSSL's
// clean-up at exit.
class HandshakeTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { keys_ = std::make_unique<RsaKeysProvider>(4); }
    static void TearDownTestSuite() { keys_.reset(); }
    static RsaKeysProvider& shared_keys() { return *keys_; }

private:
    static inline std::unique_ptr<RsaKeysProvider> keys_;
};

struct PeerSetup {
    bool encrypt = false;
    std::string ours;           // our password
    std::string theirs;         // the peer's
    std::string tosses = "{}";  // forced tosses per phase, as the peer's JSON
    std::string fault;          // what the peer gets wrong
    int fault_phase = 1;
    int fault_byte = 0;
    std::chrono::milliseconds time_limit = HandshakeSocket::kTimeLimit;
    double tie_delay = 0;  // seconds the peer waits before answering a toss with a tie
};

struct Outcome {
    std::error_code result;
    bool keyed = false;
    bool data_intact = false;
    std::map<std::string, std::string> peer;
};

// Runs our end on a thread of its own against the Python peer. abort, when
// given, is handed the running handshaker so a test can end it.
Outcome run_against_peer(const PeerSetup& setup, RsaKeysProvider& keys = HandshakeTest::shared_keys(),
                         std::function<void(Handshaker&)> abort = nullptr) {
    const test::TcpListener listener(0, 1);
    Outcome outcome;
    std::thread ours([&] {
        const test::TcpStream accepted = listener.Accept(60s);
        if (!accepted.Open()) return;
        const int fd = accepted.fd();
        Handshaker handshaker(fd, kPeerName, setup.time_limit);
        std::thread aborter;
        if (abort) aborter = std::thread([&] { abort(handshaker); });
        outcome.result = handshaker.Run(setup.encrypt, setup.ours, keys);
        if (aborter.joinable()) aborter.join();
        const auto ciphers = handshaker.TakeCiphers();
        outcome.keyed = ciphers != nullptr;
        if (!outcome.result) outcome.data_intact = exchange_data(fd, ciphers.get());
    });
    std::ostringstream settings;
    settings << "{\"port\": " << listener.port() << ", \"encrypt\": " << (setup.encrypt ? "true" : "false")
             << ", \"password\": " << json_text(setup.theirs) << ", \"tosses\": " << setup.tosses
             << ", \"fault\": " << json_text(setup.fault) << ", \"fault_phase\": " << setup.fault_phase
             << ", \"fault_byte\": " << setup.fault_byte << ", \"tie_delay\": " << setup.tie_delay << "}";
    try {
        outcome.peer = parse_report(test::run_python(peer_script(), settings.str()));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ours.join();
    return outcome;
}

std::error_code eof() {
    return asio::error::eof;
}

// One run against the peer and what both ends must end with.
struct PeerCase {
    const char* name;
    PeerSetup setup;
    std::error_code expected;
    std::map<std::string, std::string> peer_sees;  // some of the peer's report; "absent": not in it
};

void PrintTo(const PeerCase& c, std::ostream* out) {
    *out << c.name;
}

class HandshakeAgainstPeer : public HandshakeTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(HandshakeAgainstPeer, EndsAsBothEndsExpect) {
    const PeerCase& c = GetParam();
    Outcome outcome = run_against_peer(c.setup);
    EXPECT_EQ(outcome.result, c.expected) << outcome.result.message();
    for (const auto& [key, value] : c.peer_sees) {
        const auto seen = outcome.peer.find(key);
        EXPECT_EQ(seen == outcome.peer.end() ? "absent" : seen->second, value) << key;
    }
    EXPECT_EQ(outcome.peer.count("toss_out_of_range"), 0u);
    if (!outcome.result) {
        EXPECT_EQ(outcome.keyed, c.setup.encrypt);
        EXPECT_TRUE(outcome.data_intact);
        EXPECT_EQ(outcome.peer["data"], "ok");
        EXPECT_EQ(outcome.peer["wire_plain"], c.setup.encrypt ? "0" : "1");
        // Nothing of the handshake is left over for the data path.
        EXPECT_EQ(outcome.peer["trailing"], "0");
    } else if (!c.setup.fault.empty() && c.setup.fault_phase == 1) {
        // A failed key exchange leaves the peer unencrypted.
        EXPECT_FALSE(outcome.keyed);
    }
}

const std::string kUnicode = "pässwörd €𝄞";

PeerSetup plain(std::string ours, std::string theirs, std::string tosses = "{}") {
    PeerSetup setup;
    setup.ours = std::move(ours);
    setup.theirs = std::move(theirs);
    setup.tosses = std::move(tosses);
    return setup;
}

PeerSetup encrypted(std::string ours, std::string theirs, std::string tosses = "{}") {
    PeerSetup setup = plain(std::move(ours), std::move(theirs), std::move(tosses));
    setup.encrypt = true;
    return setup;
}

std::string ties(int count, const char* then) {
    std::string list;
    for (int i = 0; i < count; ++i) list += "\"tie\", ";
    return list + (then ? std::string("\"") + then + "\"" : "\"tie\"");
}

const std::error_code kOk{};

INSTANTIATE_TEST_SUITE_P(
    Combinations, HandshakeAgainstPeer,
    ::testing::Values(
        PeerCase{"nothing_to_do", plain("", ""), kOk, {{"result", "ok"}}},
        PeerCase{"encrypt_we_hold_the_key",
                 encrypted("", "", R"({"1": ["we_win"]})"),
                 kOk,
                 {{"result", "ok"}, {"phase1_role", "maker"}}},
        PeerCase{"encrypt_we_make_the_keys",
                 encrypted("", "", R"({"1": ["we_lose"]})"),
                 kOk,
                 {{"result", "ok"}, {"phase1_role", "holder"}, {"key_lengths", "16,16"}}},
        PeerCase{"password_equal_we_verify",
                 plain("secret", "secret", R"({"2": ["we_win"]})"),
                 kOk,
                 {{"phase2_role", "prover"}, {"verdict_received", "1"}}},
        PeerCase{"password_equal_we_prove",
                 plain("secret", "secret", R"({"2": ["we_lose"]})"),
                 kOk,
                 {{"phase2_role", "verifier"}, {"verdict_sent", "1"}}},
        PeerCase{"password_differs_we_verify",
                 plain("secret", "Secret", R"({"2": ["we_win"]})"),
                 handshake_cancelled(),
                 {{"result", "refused"}, {"verdict_received", "0"}}},
        PeerCase{"password_differs_we_prove",
                 plain("secret", "Secret", R"({"2": ["we_lose"]})"),
                 handshake_cancelled(),
                 {{"result", "refused"}, {"verdict_sent", "0"}}},
        PeerCase{"both_we_hold_and_prove",
                 encrypted(kUnicode, kUnicode, R"({"1": ["we_win"], "2": ["we_lose"]})"),
                 kOk,
                 {{"phase1_role", "maker"}, {"phase2_role", "verifier"}, {"verdict_sent", "1"}}},
        PeerCase{"both_we_make_and_verify",
                 encrypted("x", "x", R"({"1": ["we_lose"], "2": ["we_win"]})"),
                 kOk,
                 {{"phase1_role", "holder"}, {"phase2_role", "prover"}, {"verdict_received", "1"}}},
        PeerCase{
            "both_password_differs", encrypted("a", "b"), handshake_cancelled(), {{"result", "refused"}}},
        PeerCase{"ties_then_a_winner",
                 encrypted("", "", "{\"1\": [" + ties(5, "we_win") + "]}"),
                 kOk,
                 {{"ties1", "5"}}},
        PeerCase{"a_hundred_ties_still_go_on",
                 encrypted("", "", "{\"1\": [" + ties(100, "we_lose") + "]}"),
                 kOk,
                 {{"ties1", "100"}}},
        PeerCase{"a_hundred_and_one_ties_end_it",
                 encrypted("", "", "{\"1\": [" + ties(100, nullptr) + "]}"),
                 handshake_malformed(),
                 {{"ties1", "101"}, {"result", "closed"}}},
        PeerCase{"ties_in_the_password_toss",
                 plain("p", "p", "{\"2\": [" + ties(2, "we_win") + "]}"),
                 kOk,
                 {{"ties2", "2"}}},
        PeerCase{"password_not_utf8_sends_nothing_more",
                 plain("pass\xff", "pass"),
                 handshake_malformed(),
                 {{"result", "closed"}}}),
    [](const ::testing::TestParamInfo<PeerCase>& param_info) { return std::string(param_info.param.name); });

PeerSetup faulty(const char* fault, std::string tosses, int phase = 1, int byte = 0) {
    PeerSetup setup = encrypted(phase == 2 ? "pw" : "", phase == 2 ? "pw" : "", std::move(tosses));
    setup.fault = fault;
    setup.fault_phase = phase;
    setup.fault_byte = byte;
    return setup;
}

const char* const kWeMake = R"({"1": ["we_lose"]})";
const char* const kWeHold = R"({"1": ["we_win"]})";
const char* const kWeProve = R"({"1": ["we_win"], "2": ["we_lose"]})";
const char* const kWeVerify = R"({"1": ["we_win"], "2": ["we_win"]})";

// Every answer comes well within the time limit, but the ties go on past it.
PeerSetup trickled_ties() {
    PeerSetup setup = encrypted("", "", "{\"1\": [" + ties(20, "we_win") + "]}");
    setup.time_limit = 1s;
    setup.tie_delay = 0.25;
    return setup;
}

PeerSetup silent() {
    PeerSetup setup = encrypted("", "");
    setup.fault = "silent";
    setup.time_limit = 300ms;
    return setup;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HandshakeAgainstPeer,
    ::testing::Values(
        PeerCase{"public_key_blob_type", faulty("pubkey_header", kWeMake, 1, 0), handshake_malformed(), {}},
        PeerCase{
            "public_key_blob_algorithm", faulty("pubkey_header", kWeMake, 1, 5), handshake_malformed(), {}},
        PeerCase{"public_key_blob_magic", faulty("pubkey_header", kWeMake, 1, 11), handshake_malformed(), {}},
        PeerCase{
            "public_key_even_exponent", faulty("pubkey_even_exponent", kWeMake), handshake_malformed(), {}},
        PeerCase{
            "public_key_exponent_one", faulty("pubkey_exponent_one", kWeMake), handshake_malformed(), {}},
        PeerCase{"public_key_short_modulus", faulty("pubkey_top_bit", kWeMake), handshake_malformed(), {}},
        PeerCase{"public_key_blob_for_the_proof",
                 faulty("pubkey_header", kWeProve, 2, 8),
                 handshake_malformed(),
                 {{"verdict_sent", "absent"}}},
        PeerCase{"rc4_key_blob_1_header", faulty("blob1_header", kWeHold, 1, 4), handshake_malformed(), {}},
        PeerCase{"rc4_key_blob_2_header", faulty("blob2_header", kWeHold, 1, 9), handshake_malformed(), {}},
        PeerCase{"rc4_key_of_15_bytes", faulty("rc4_key_15", kWeHold), handshake_malformed(), {}},
        PeerCase{"rc4_key_of_17_bytes", faulty("rc4_key_17", kWeHold), handshake_malformed(), {}},
        PeerCase{"rc4_key_2_of_8_bytes", faulty("rc4_key2_short", kWeHold), handshake_malformed(), {}},
        PeerCase{"rc4_key_not_decryptable", faulty("rc4_key_garbage", kWeHold), handshake_malformed(), {}},
        PeerCase{"proof_not_decryptable",
                 faulty("proof_garbage", kWeVerify, 2),
                 handshake_malformed(),
                 {{"result", "closed"}, {"verdict_received", "absent"}}},
        PeerCase{"peer_closes_mid_message", faulty("close_after_toss", kWeMake), eof(), {}},
        PeerCase{"peer_goes_silent", silent(), handshake_timed_out(), {{"result", "closed"}}},
        PeerCase{"ties_trickled_past_the_time_limit", trickled_ties(), handshake_timed_out(), {}}),
    [](const ::testing::TestParamInfo<PeerCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(HandshakeTest, LogsItsStartAndBothSteps) {
    test::CapturedLog log;
    Outcome outcome = run_against_peer(encrypted("pw", "pw"));
    ASSERT_FALSE(outcome.result);
    const std::vector<std::string> expected = {
        "6 127.0.0.1:4000: Starting handshake (encryption=true,password=true)",
        "7 127.0.0.1:4000: Handshake ecryption OK", "7 127.0.0.1:4000: Handshake password OK"};
    EXPECT_EQ(log.Captured(), expected);
}

TEST_F(HandshakeTest, RepeatsAFailedKeyExchangeInThePasswordLine) {
    test::CapturedLog log;
    Outcome outcome = run_against_peer(faulty("rc4_key_15", kWeHold));
    ASSERT_EQ(outcome.result, handshake_malformed());
    EXPECT_EQ(log.Count(kLogWarning, "Handshake ecryption (asio.system:22) Invalid argument"), 1u);
    EXPECT_EQ(log.Count(kLogWarning, "Handshake password (asio.system:22) Invalid argument"), 1u);
}

TEST_F(HandshakeTest, EndsWithCancelledWhenTheKeyCacheStops) {
    RsaKeysProvider stopped(1);
    stopped.Stop();
    test::CapturedLog log;
    Outcome outcome = run_against_peer(encrypted("", "", kWeHold), stopped);
    EXPECT_EQ(outcome.result, handshake_cancelled());
    EXPECT_EQ(outcome.peer["result"], "closed");
    EXPECT_EQ(log.Count(kLogWarning, "Handshake ecryption (asio.system:125)"), 1u);
}

TEST_F(HandshakeTest, AbortEndsAWaitingHandshakeAtOnce) {
    PeerSetup setup = encrypted("", "");
    setup.fault = "silent";  // the full time limit of 30 s applies
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = run_against_peer(setup, shared_keys(), [](Handshaker& handshaker) {
        std::this_thread::sleep_for(200ms);
        handshaker.Abort();
    });
    EXPECT_EQ(outcome.result, handshake_cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace kovrel
