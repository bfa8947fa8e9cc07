// The Telnet worker with real loopback peers and pseudo-terminals; modem
// lines and break through the port's seam.

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/serial/FakeLineIo.h"
#include "engine/tcp/TelnetWorkerFixture.h"
#include "engine/telnet/TelnetWire.h"
#include "support/PseudoTerminal.h"

namespace kovrel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::wire;

constexpr unsigned kCts = 0x020, kDsr = 0x100, kRng = 0x080, kDtr = 0x002, kRts = 0x004;
constexpr unsigned kUnreadable = ~0u;  // a step whose line reads fail

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a new peer receives first when the port's lines are all off, or when
// they are unknown: then nothing is said of them.
Bytes opening_sequence(bool client, bool lines_known = true) {
    const std::string form = client ? "1" : "";
    const Bytes options =
        wire("IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44") + wire("IAC SB 44 " + form + "10 240 IAC SE");
    if (!lines_known) return options;
    return options + wire("IAC SB 44 " + form + "05 12 IAC SE") + wire("IAC SB 44 " + form + "05 9 IAC SE");
}

// A worker on a virtual port whose application end the test holds.
class TelnetVirtualPort : public test::TelnetWorkerFixture {
protected:
    void SetUp() override {
        MakeWorker(link, true);
        worker->OpenSerialPort();
        ASSERT_NE(worker->port(), nullptr);
        application = test::open_raw_terminal(link);
        ASSERT_GE(application, 0);
        fcntl(application, F_SETFL, fcntl(application, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        if (application >= 0) close(application);
        TelnetWorkerFixture::TearDown();
    }

    size_t ConnectAndNegotiate() {
        const size_t remote = Connect();
        EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));
        return remote;
    }

    // The application writes `data`, which waits whole at the port before the
    // loop reads it, so that it is read as one chunk.
    void Feed(const std::string& data) {
        const uint64_t before = worker->bytes_read;
        ASSERT_EQ(write(application, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(test::wait_until([&] {
            int waiting = 0;
            return ioctl(worker->port()->native_handle(), FIONREAD, &waiting) == 0 &&
                   waiting == static_cast<int>(data.size());
        }));
        ASSERT_TRUE(RunUntil([&] { return worker->bytes_read == before + data.size(); }));
    }

    // What the application reads within `time`, with the loop running.
    std::string ApplicationReads(std::chrono::milliseconds time) {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            worker->workloop.run_one_for(5ms);
            char buffer[4096];
            const ssize_t n = read(application, buffer, sizeof buffer);
            if (n > 0) received.append(buffer, static_cast<size_t>(n));
        }
        return received;
    }

    const std::string link = dir / "ttyT0";
    int application = -1;
};

class OpeningSequence : public TelnetVirtualPort, public ::testing::WithParamInterface<bool> {};

TEST_P(OpeningSequence, OnAVirtualPortSwitchesThePeersRtsAndDtrOff) {
    worker->client = GetParam();
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(GetParam()).size()), opening_sequence(GetParam()));
    EXPECT_EQ(ReceiveFor(remote, 100ms), Bytes());
}

INSTANTIATE_TEST_SUITE_P(TelnetWorker, OpeningSequence, ::testing::Bool(), [](const auto& test_case) {
    return std::string(test_case.param ? "Client" : "Server");
});

TEST_F(TelnetVirtualPort, SerialDataGoesOutEscapedInOnePieceAndOnlyWhileAPeerIsThere) {
    Feed("early");
    const size_t remote = ConnectAndNegotiate();
    Feed(std::string("\x01\xff\x02", 3));
    EXPECT_EQ(Receive(remote, 4), (Bytes{1, 255, 255, 2}));
    Feed("plain data");
    EXPECT_EQ(Receive(remote, 10), text("plain data"));
    Feed(std::string("\xff\xff", 2));
    EXPECT_EQ(Receive(remote, 4), (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(ReceiveFor(remote, 100ms), Bytes());
    EXPECT_EQ(log.Count(kLogVerbose, "sending 4 bytes"), 2u);
    EXPECT_EQ(log.Count(kLogVerbose, "sending 10 bytes"), 1u);
}

TEST_F(TelnetVirtualPort, OnePeerAtATimeAndEachPeerStartsAfresh) {
    const size_t first = ConnectAndNegotiate();
    Send(first, wire("IAC DO 24"));
    EXPECT_EQ(Receive(first, 3), wire("IAC DONT 24"));
    EXPECT_FALSE(worker->CanAcceptPeer());

    const size_t refused = Connect();
    EXPECT_TRUE(Closed(refused));
    ASSERT_EQ(worker->peers.size(), 1u);

    remotes[first].Close();
    ASSERT_TRUE(RunUntil([&] { return worker->peers.empty(); }));
    EXPECT_TRUE(worker->CanAcceptPeer());
    Feed("while nobody listens");

    // The next peer's engine has refused nothing yet.
    const size_t next = ConnectAndNegotiate();
    Send(next, wire("IAC DO 24") + text("to the port"));
    EXPECT_EQ(Receive(next, 3), wire("IAC DONT 24"));
    EXPECT_EQ(ApplicationReads(200ms), "to the port");
    EXPECT_EQ(ReceiveFor(next, 100ms), Bytes());
}

TEST_F(TelnetVirtualPort, DataOfARemovedPeerNeverReachesTheEngineOfTheNext) {
    ConnectAndNegotiate();
    const test::TestTelnetWorker::PeerPtr removed = worker->peers.front();
    worker->RemovePeer(removed);
    const size_t next = ConnectAndNegotiate();

    // A read of the removed peer that completes now.
    const Bytes stale = wire("IAC AYT") + text("stale");
    worker->OnPeerData(removed, stale.data(), stale.size());
    EXPECT_EQ(ReceiveFor(next, 100ms), Bytes());
    EXPECT_EQ(ApplicationReads(100ms), "");

    Send(next, wire("IAC AYT") + text("fresh"));
    EXPECT_EQ(Receive(next, 2), wire("IAC NOP"));
    EXPECT_EQ(ApplicationReads(200ms), "fresh");
}

TEST_F(TelnetVirtualPort, BaudRateSetByThePeerActsOnTheDeviceOnly) {
    const size_t remote = ConnectAndNegotiate();
    const auto device_speed = [&] {
        termios settings{};
        EXPECT_EQ(tcgetattr(application, &settings), 0);
        return cfgetospeed(&settings);
    };

    Send(remote, wire("IAC SB 44 1 0 1 194 0 IAC SE"));  // 115200
    EXPECT_EQ(Receive(remote, 10), wire("IAC SB 44 101 0 1 194 0 IAC SE"));
    EXPECT_EQ(device_speed(), speed_t{B115200});
    EXPECT_EQ(connection.Params().serial.baud_rate, 9600u);

    // A rate the device does not have is refused and the answer tells the rate in force.
    Send(remote, wire("IAC SB 44 1 0 0 48 57 IAC SE"));
    EXPECT_EQ(Receive(remote, 10), wire("IAC SB 44 101 0 1 194 0 IAC SE"));
    EXPECT_EQ(log.Count(kLogErr, "Failed to set baud rate: (asio.system:22) Invalid argument"), 1u);

    // The configured settings come back with the next settings update.
    worker->UpdateSerialSettings();
    EXPECT_EQ(device_speed(), speed_t{B9600});
}

class TelnetNoPort : public test::TelnetWorkerFixture {};

TEST_F(TelnetNoPort, AnswersFromDefaultsWhenThePortDidNotOpen) {
    MakeWorker("/dev/kovrel-no-such-device", false);
    worker->OpenSerialPort();
    ASSERT_EQ(worker->port(), nullptr);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false, false).size()), opening_sequence(false, false));
    Send(remote, wire("IAC SB 44 2 0 IAC SE IAC SB 44 1 0 0 0 0 IAC SE IAC SB 44 3 0 IAC SE") +
                     wire("IAC SB 44 1 0 1 194 0 IAC SE IAC SB 44 5 8 IAC SE") + text("lost"));
    const Bytes answers = wire("IAC SB 44 102 8 IAC SE IAC SB 44 101 0 0 0 0 IAC SE IAC SB 44 103 1 IAC SE") +
                          wire("IAC SB 44 101 0 0 0 0 IAC SE IAC SB 44 105 8 IAC SE");
    EXPECT_EQ(Receive(remote, answers.size()), answers);
    EXPECT_EQ(ReceiveFor(remote, 100ms), Bytes());
}

// A worker on a real port (a pseudo-terminal's slave) whose modem lines and
// break go through the seam.
class TelnetRealPort : public test::TelnetWorkerFixture {
protected:
    void Open(uint32_t poll) {
        MakeWorker(terminal.slave_path(), false, poll);
        worker->OpenSerialPort();
        ASSERT_NE(worker->port(), nullptr);
    }

    test::FakeLineIo lines;  // before the port, which takes the seam when it is made
    test::PseudoTerminal terminal;
};

TEST_F(TelnetRealPort, PolledLineChangesReachThePeer) {
    Open(10);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));
    EXPECT_EQ(log.Count(kLogInfo, "Current signal lines state: 0, polling interval is 10 ms"), 1u);

    struct Step {
        unsigned lines;
        Bytes expected;
    };
    const Step steps[] = {
        {kCts, wire("IAC SB 44 7 16 IAC SE IAC SB 44 5 11 IAC SE")},
        {kUnreadable, {}},  // not "all off": the lines stay as last read
        {kCts, {}},
        {kCts | kDsr, wire("IAC SB 44 7 48 IAC SE IAC SB 44 5 8 IAC SE")},
        {kDsr, wire("IAC SB 44 7 32 IAC SE IAC SB 44 5 12 IAC SE")},
        {kDsr | kRng, wire("IAC SB 44 7 96 IAC SE")},
        {kDsr | kRng | kDtr, {}},  // not a line the modem state carries
    };
    for (const Step& step : steps) {
        lines.fail_get = step.lines == kUnreadable;
        if (!lines.fail_get) lines.lines = step.lines;
        if (!step.expected.empty()) {
            EXPECT_EQ(Receive(remote, step.expected.size()), step.expected);
        }
        const int polls = lines.get_calls;
        ASSERT_TRUE(RunUntil([&] { return lines.get_calls > polls + 2; }));
        EXPECT_EQ(ReceiveFor(remote, 50ms), Bytes()) << std::hex << step.lines;
    }
    EXPECT_EQ(log.Count(kLogDebug, "Signal lines changed: "), 5u);
    EXPECT_EQ(log.Count(kLogDebug, "Signal lines changed: 0600 => 0602"), 1u);
}

TEST_F(TelnetRealPort, WithoutAnIntervalNothingPollsUntilPollingRestarts) {
    Open(0);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));
    const int polls = lines.get_calls;
    lines.lines = kCts;
    EXPECT_EQ(ReceiveFor(remote, 200ms), Bytes());
    EXPECT_EQ(lines.get_calls, polls);

    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(R"(<connection><server><telnet poll="10"/></server></connection>)"));
    ASSERT_TRUE(connection.Configure(document.document_element()).ok);
    worker->RestartPolling();
    // The restart takes the lines as they are now; a change after it is reported.
    lines.lines = kCts | kDsr;
    EXPECT_EQ(Receive(remote, 14), wire("IAC SB 44 7 48 IAC SE IAC SB 44 5 8 IAC SE"));
}

TEST_F(TelnetRealPort, BaudRateSetByThePeerMovesTheHoldMark) {
    Open(0);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));
    EXPECT_EQ(worker->SerialQueueMark(), Worker::kMinSerialQueueMark);  // 9600 as configured

    struct Step {
        const char* rate;  // the request's value bytes
        size_t mark;       // a quarter second at that rate, within the bounds
    };
    const Step steps[] = {
        {"0 1 194 0", 2880}, {"0 14 16 0", 23040}, {"0 0 1 44", Worker::kMinSerialQueueMark}};
    for (const Step& step : steps) {
        Send(remote, wire(std::string("IAC SB 44 1 ") + step.rate + " IAC SE"));
        EXPECT_EQ(Receive(remote, 10), wire(std::string("IAC SB 44 101 ") + step.rate + " IAC SE"));
        EXPECT_EQ(worker->SerialQueueMark(), step.mark) << step.rate;
    }
    // The configured speed comes back with the next update, and the mark with it.
    Send(remote, wire("IAC SB 44 1 0 1 194 0 IAC SE"));
    EXPECT_EQ(Receive(remote, 10), wire("IAC SB 44 101 0 1 194 0 IAC SE"));
    worker->UpdateSerialSettings();
    EXPECT_EQ(worker->SerialQueueMark(), Worker::kMinSerialQueueMark);
}

TEST_F(TelnetRealPort, LineAndBreakRequestsWaitForTheDataBeforeThem) {
    Open(0);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));

    // More than the terminal holds, so that the tail waits in the write queue
    // (and the rest, with the requests, in TCP while the peer is held back).
    const std::string data(64 * 1024, 'x');
    const Bytes requests =
        wire("IAC SB 44 5 8 IAC SE IAC SB 44 5 11 IAC SE IAC SB 44 5 5 IAC SE IAC SB 44 5 6 IAC SE");
    Bytes outgoing = text(data) + requests;
    size_t sent = 0;
    ASSERT_TRUE(RunUntil([&] {
        const ssize_t n = write(remotes[remote].fd(), outgoing.data() + sent, outgoing.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        return sent == outgoing.size() && worker->SerialQueueSize() > 0;
    }));
    EXPECT_EQ(lines.lines, 0u);
    EXPECT_TRUE(lines.breaks.empty());

    // The application reads; the changes follow the last byte before them.
    fcntl(terminal.master(), F_SETFL, fcntl(terminal.master(), F_GETFL) | O_NONBLOCK);
    std::string received;
    ASSERT_TRUE(RunUntil([&] {
        if (worker->SerialQueueSize() > 0) {
            EXPECT_EQ(lines.lines, 0u);
        }
        char buffer[65536];
        const ssize_t n = read(terminal.master(), buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        return received.size() == data.size() && lines.breaks.size() == 2;
    }));
    EXPECT_EQ(received, data);
    EXPECT_EQ(lines.lines, kDtr | kRts);
    EXPECT_EQ(lines.breaks, (std::vector<bool>{true, false}));
    const Bytes answers =
        wire("IAC SB 44 105 8 IAC SE IAC SB 44 105 11 IAC SE IAC SB 44 105 5 IAC SE IAC SB 44 105 6 IAC SE");
    EXPECT_EQ(Receive(remote, answers.size()), answers);
}

TEST_F(TelnetRealPort, LineAndBreakRequestsAreAnsweredOnceMade) {
    // A writer of our own fills the terminal, so that the peer's few bytes
    // wait in the write queue, below its mark, and the requests behind them are read.
    const int filler = test::open_raw_terminal(terminal.slave_path());
    ASSERT_GE(filler, 0);
    Open(0);
    const size_t remote = Connect();
    EXPECT_EQ(Receive(remote, opening_sequence(false).size()), opening_sequence(false));
    fcntl(filler, F_SETFL, fcntl(filler, F_GETFL) | O_NONBLOCK);
    size_t filled = 0;
    for (int refused = 0; refused < 5;) {
        const std::string chunk(4096, 'f');
        const ssize_t n = write(filler, chunk.data(), chunk.size());
        refused = n > 0 ? 0 : refused + 1;
        if (n > 0) filled += static_cast<size_t>(n);
        if (n <= 0) std::this_thread::sleep_for(20ms);  // room may come a moment after a refusal
    }
    close(filler);

    const std::string data(100, 'x');
    Send(remote, text(data) + wire("IAC SB 44 5 8 IAC SE IAC SB 44 5 5 IAC SE"));
    ASSERT_TRUE(RunUntil([&] { return worker->SerialQueueSize() == data.size(); }));
    EXPECT_EQ(ReceiveFor(remote, 200ms), Bytes());
    EXPECT_EQ(lines.lines, 0u);
    EXPECT_TRUE(lines.breaks.empty());

    fcntl(terminal.master(), F_SETFL, fcntl(terminal.master(), F_GETFL) | O_NONBLOCK);
    std::string received;
    ASSERT_TRUE(RunUntil([&] {
        char buffer[65536];
        const ssize_t n = read(terminal.master(), buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        return received.size() >= filled + data.size();
    }));
    EXPECT_EQ(received, std::string(filled, 'f') + data);
    const Bytes answers = wire("IAC SB 44 105 8 IAC SE IAC SB 44 105 5 IAC SE");
    EXPECT_EQ(Receive(remote, answers.size()), answers);
    EXPECT_EQ(lines.lines, kDtr);
    EXPECT_EQ(lines.breaks, std::vector<bool>{true});
}

// A device that keeps its lines as they are, whether they can be read back or not.
struct StuckLines {
    const char* name;
    bool readable;
    const char* answers;  // to the modem-state mask, DTR ON, RTS OFF, break ON, DTR OFF, RTS ON
};

void PrintTo(const StuckLines& stuck, std::ostream* out) {
    *out << stuck.name;
}

class TelnetLineAnswers : public TelnetRealPort, public ::testing::WithParamInterface<StuckLines> {};

TEST_P(TelnetLineAnswers, TellTheLinesTheDeviceHasOrElseRepeatTheRequest) {
    lines.lines = kRts | kCts;
    lines.fail_set = true;
    lines.fail_get = !GetParam().readable;
    Open(0);
    const size_t remote = Connect();
    const Bytes opening = opening_sequence(false, GetParam().readable);
    ASSERT_EQ(Receive(remote, opening.size()).size(), opening.size());
    // The modem-state mask is not answered as such: it makes the engine
    // report the modem state, which unknown lines leave out.
    Send(remote, wire("IAC SB 44 11 IAC IAC IAC SE IAC SB 44 5 8 IAC SE IAC SB 44 5 12 IAC SE") +
                     wire("IAC SB 44 5 5 IAC SE IAC SB 44 5 9 IAC SE IAC SB 44 5 11 IAC SE"));
    const Bytes answers = wire(GetParam().answers);
    EXPECT_EQ(Receive(remote, answers.size()), answers);
    EXPECT_EQ(ReceiveFor(remote, 100ms), Bytes());
    EXPECT_EQ(lines.breaks, std::vector<bool>{true});
    EXPECT_EQ(lines.lines, kRts | kCts);
}

INSTANTIATE_TEST_SUITE_P(
    TelnetWorker, TelnetLineAnswers,
    ::testing::Values(
        StuckLines{
            "Readable", true,
            "IAC SB 44 7 16 IAC SE IAC SB 44 105 9 IAC SE IAC SB 44 105 11 IAC SE IAC SB 44 105 5 IAC SE "
            "IAC SB 44 105 9 IAC SE IAC SB 44 105 11 IAC SE"},
        StuckLines{"Unreadable", false,
                   "IAC SB 44 105 8 IAC SE IAC SB 44 105 12 IAC SE IAC SB 44 105 5 IAC SE "
                   "IAC SB 44 105 9 IAC SE IAC SB 44 105 11 IAC SE"}),
    [](const ::testing::TestParamInfo<StuckLines>& param_info) {
        return std::string(param_info.param.name);
    });

// A request a peer repeats, or a poll that repeats itself, failing on a device
// without modem lines or without the rate asked for.
struct RepeatedFailure {
    const char* name;
    bool modem_lines;     // whether the device has them
    uint32_t poll;        // the poll interval, ms
    const char* request;  // sent again once each answer is in; empty: only the poll repeats
    size_t answer_size;
    const char* line;     // the first failure's line
    const char* summary;  // the summary's subject
};

void PrintTo(const RepeatedFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class TelnetRepeatedFailure : public TelnetRealPort, public ::testing::WithParamInterface<RepeatedFailure> {};

TEST_P(TelnetRepeatedFailure, IsLoggedOnceAndSummarisedAtStop) {
    const RepeatedFailure& failure = GetParam();
    lines.fail_get = !failure.modem_lines;
    Open(failure.poll);
    const size_t remote = Connect();
    const Bytes opening = opening_sequence(false, failure.modem_lines);
    EXPECT_EQ(Receive(remote, opening.size()), opening);
    if (*failure.request != '\0') {
        for (int round = 0; round < 100; ++round) {
            Send(remote, wire(failure.request));
            ASSERT_EQ(Receive(remote, failure.answer_size).size(), failure.answer_size) << round;
        }
    } else {
        ASSERT_TRUE(RunUntil([&] { return lines.get_calls >= 100; }));
    }
    EXPECT_EQ(log.Count(kLogErr, failure.line), 1u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 1u) << log.TextAtOrBelow(kLogErr);

    worker->StopWorkloop();
    EXPECT_EQ(log.CountSummaries(kLogErr, failure.summary), 1u)
        << log.TextAtOrBelow(kLogErr);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TelnetRepeatedFailure,
    ::testing::Values(RepeatedFailure{"SetControl", false, 0, "IAC SB 44 5 8 IAC SE", 7,
                                      "Cannot get signal lines: (asio.system:25)", "Cannot get signal lines"},
                      RepeatedFailure{"Poll", false, 1, "", 0, "Cannot get signal lines: (asio.system:25)",
                                      "Cannot get signal lines"},
                      RepeatedFailure{"SetBaudRate", true, 0, "IAC SB 44 1 0 0 48 57 IAC SE", 10,
                                      "Failed to set baud rate: (asio.system:22) Invalid argument",
                                      "Failed to change the port's settings"}),
    [](const ::testing::TestParamInfo<RepeatedFailure>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace kovrel
