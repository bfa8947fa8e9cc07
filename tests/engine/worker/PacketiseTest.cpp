#include <random>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/worker/WorkerFixture.h"

namespace kovrel::test {
namespace {

using Packets = std::vector<std::string>;

struct ImmediateCase {
    const char* name;
    uint32_t bytes;
    int delimiter;
    std::vector<std::string> reads;
    Packets packets;  // sent by the time the last read is handled
};

void PrintTo(const ImmediateCase& c, std::ostream* out) {
    *out << c.name;
}

class ImmediateRules : public WorkerFixture, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(ImmediateRules, CutPacketsAtOnce) {
    MakeWorker(packets_xml(0, 0, GetParam().bytes, GetParam().delimiter));
    OpenBoth();
    for (const auto& read : GetParam().reads) Feed(read);
    EXPECT_EQ(worker->packets, GetParam().packets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImmediateRules,
    ::testing::Values(ImmediateCase{"every_read_whole", 0, -1, {"0123456789", "ab"}, {"0123456789", "ab"}},
                      ImmediateCase{"blocks_of_four", 4, -1, {"0123456789"}, {"0123", "4567"}},
                      ImmediateCase{"blocks_across_reads", 4, -1, {"012", "345", "67"}, {"0123", "4567"}},
                      ImmediateCase{"delimiter", 0, 13, {"ab\rcd\ref"}, {"ab\r", "cd\r"}},
                      ImmediateCase{"delimiter_in_later_read", 0, 13, {"ab", "cd", "e\rf"}, {"abcde\r"}},
                      ImmediateCase{
                          "blocks_before_delimiters", 4, 13, {"ab\rcdefg\rh"}, {"ab\rc", "defg", "\r"}}),
    [](const ::testing::TestParamInfo<ImmediateCase>& param_info) {
        return std::string(param_info.param.name);
    });

class Packetise : public WorkerFixture {};

// Timer cases use generous periods: only the order of events is checked,
// never how long anything took.
constexpr uint32_t kLong = 1000;

TEST_F(Packetise, PauseSendsTheFirstReadAtOnceAndCollectsTheRest) {
    MakeWorker(packets_xml(kLong, 0, 0, -1));
    OpenBoth();
    Feed("a");
    EXPECT_EQ(worker->packets, Packets{"a"});
    Feed("b");
    Feed("c");
    ASSERT_TRUE(RunUntil([&] { return worker->packets.size() == 2; }));
    EXPECT_EQ(worker->packets, (Packets{"a", "bc"}));
    EXPECT_EQ(log.Count(kLogDebug, "pause timer fired"), 1u);
    Feed("d");  // the quiet period is over: a new cycle
    EXPECT_EQ(worker->packets.back(), "d");
}

TEST_F(Packetise, PauseWithNothingCollectedSendsAnEmptyPacket) {
    MakeWorker(packets_xml(kLong, 0, 0, -1));
    OpenBoth();
    Feed("a");
    ASSERT_TRUE(RunUntil([&] { return worker->packets.size() == 2; }));
    EXPECT_EQ(worker->packets, (Packets{"a", ""}));
}

TEST_F(Packetise, WaitSendsEverythingReadSinceItWasArmed) {
    MakeWorker(packets_xml(0, kLong, 0, -1));
    OpenBoth();
    Feed("a");
    Feed("b");
    EXPECT_TRUE(worker->packets.empty());
    ASSERT_TRUE(RunUntil([&] { return !worker->packets.empty(); }));
    EXPECT_EQ(worker->packets, Packets{"ab"});
}

TEST_F(Packetise, BlockCutRestartsWaitWhichThenFiresEmpty) {
    MakeWorker(packets_xml(0, kLong, 10, -1));
    OpenBoth();
    Feed("0123456789");
    EXPECT_EQ(worker->packets, Packets{"0123456789"});
    ASSERT_TRUE(RunUntil([&] { return worker->packets.size() == 2; }));
    EXPECT_EQ(worker->packets[1], "");
}

TEST_F(Packetise, ResetTimerLeavesBufferedDataForTheNextRead) {
    MakeWorker(packets_xml(0, kLong, 0, -1));
    OpenBoth();
    Feed("a");
    worker->ResetWaitTimer();
    worker->workloop.poll();
    SetPackets(0, 0, 0, -1);
    Feed("b");
    EXPECT_EQ(worker->packets, Packets{"ab"});
}

TEST_F(Packetise, TimerHandlerQueuedBeforeAResetDoesNothing) {
    MakeWorker(packets_xml(0, 50, 3, -1));
    OpenBoth();
    Feed("a");                     // arms the wait timer
    SetPackets(0, 600000, 3, -1);  // a re-armed timer now waits long
    usleep(200 * 1000);            // the armed one is due; its handler is not run yet
    // Read and expiry are ready in the same loop turn: whichever runs first,
    // the block cut must not be followed by an early flush of "d".
    const std::string data = "bcd";
    ASSERT_EQ(write(application, data.data(), data.size()), 3);
    ASSERT_TRUE(wait_until([&] {
        int waiting = 0;
        return ioctl(worker->port()->native_handle(), FIONREAD, &waiting) == 0 && waiting == 3;
    }));
    ASSERT_TRUE(RunUntil([&] { return worker->bytes_read == 4; }));
    worker->workloop.poll();
    EXPECT_TRUE(worker->packets == Packets{"abc"} || worker->packets == (Packets{"a", "bcd"}))
        << ::testing::PrintToString(worker->packets);
}

TEST_F(Packetise, BufferWithoutDelimiterIsSentWhenItReachesTheLimit) {
    MakeWorker(packets_xml(0, 0, 0, '\n'));
    OpenBoth();
    std::string sent;
    while (sent.size() < Worker::kReadBufferLimit) {
        const std::string chunk(1000, static_cast<char>('a' + sent.size() / 1000 % 26));
        Feed(chunk);
        sent += chunk;
        if (sent.size() < Worker::kReadBufferLimit) {
            EXPECT_TRUE(worker->packets.empty());
        }
    }
    ASSERT_EQ(worker->packets.size(), 1u);
    EXPECT_EQ(worker->packets[0], sent);
    Feed("tail\n");
    EXPECT_EQ(worker->Joined(), sent + "tail\n");
}

// A packet never spans two sessions of the port: what a closing leaves waiting
// has nobody to go to, and what an application wrote before it left goes out
// as it leaves.

struct ClosingCase {
    const char* name;
    std::string rules;
    std::string left;   // waits under the rules when the port closes
    std::string after;  // the next session's, and its packet
};

void PrintTo(const ClosingCase& c, std::ostream* out) {
    *out << c.name;
}

class BytesLeftAtAClosing : public WorkerFixture, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(BytesLeftAtAClosing, AreDroppedAndTheNextSessionStartsAfresh) {
    MakeWorker(GetParam().rules);
    OpenBoth();
    Feed(GetParam().left);
    worker->CloseSerialPort();
    close(application);
    application = -1;
    OpenBoth();
    Feed(GetParam().after);
    ASSERT_TRUE(RunUntil([&] { return !worker->packets.empty(); }));
    worker->workloop.poll();
    EXPECT_EQ(worker->packets, Packets{GetParam().after});
}

INSTANTIATE_TEST_SUITE_P(
    Packetise, BytesLeftAtAClosing,
    ::testing::Values(ClosingCase{"half_a_line", packets_xml(0, 0, 0, '\n'), "first session, half a li",
                                  "second session\n"},
                      ClosingCase{"part_of_a_block", packets_xml(0, 0, 4, -1), "ab", "cdef"},
                      ClosingCase{"before_the_wait", packets_xml(0, kLong, 0, -1), "ab", "cd"}),
    [](const ::testing::TestParamInfo<ClosingCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(Packetise, BytesReadJustAsTheLastPeerLeftAreDropped) {
    MakeWorker(packets_xml(0, 0, 0, '\n'));
    OpenBoth();
    worker->HoldSerialReads(true);
    Feed("first session\n");  // the read under way takes this; no other starts while reads are held
    const std::string half = "first session, half a li";
    ASSERT_EQ(write(application, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ASSERT_TRUE(wait_until([&] {
        int waiting = 0;
        return ioctl(worker->port()->native_handle(), FIONREAD, &waiting) == 0 &&
               waiting == static_cast<int>(half.size());
    }));
    // Let go, a read takes the bytes at once; its completion waits behind the
    // closing and the next peer's opening.
    asio::post(worker->workloop, [&] {
        worker->HoldSerialReads(false);
        worker->CloseSerialPort();
        worker->OpenSerialPort();
    });
    ASSERT_TRUE(RunUntil([&] { return worker->bytes_read == 14 + half.size(); }));
    close(application);
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    Feed("second session\n");
    EXPECT_EQ(worker->packets, (Packets{"first session\n", "second session\n"}));
}

TEST_F(Packetise, WhatTheLastApplicationWroteIsSentAsItLeaves) {
    MakeWorker(packets_xml(0, 0, 0, '\n'));
    OpenBoth();
    Feed("old app, half a li");
    close(application);
    application = -1;
    // The port is made anew, and the half line has gone before it.
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 2; }));
    EXPECT_EQ(worker->packets, Packets{"old app, half a li"});
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    Feed("new app\n");
    EXPECT_EQ(worker->packets, (Packets{"old app, half a li", "new app\n"}));
}

// For random reads under every combination of rules, the packets put
// together are the reads put together, in order: nothing lost, doubled or
// reordered.
TEST_F(Packetise, PacketsConcatenateToTheReadsUnderEveryRuleCombination) {
    MakeWorker();
    OpenBoth();
    std::mt19937 random(20261213);
    std::string expected;
    for (int round = 0; round < 64; ++round) {
        const bool pause = round & 1, wait = round & 2, bytes = round & 4, delimiter = round & 8;
        SetPackets(pause ? 1 + random() % 5 : 0, wait ? 1 + random() % 5 : 0, bytes ? 1 + random() % 20 : 0,
                   delimiter ? 'x' : -1);
        const int reads = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < reads; ++i) {
            std::string data(1 + random() % 60, ' ');
            for (char& c : data) c = "abxyz"[random() % 5];
            Feed(data);
            expected += data;
            if (random() % 3 == 0) worker->workloop.run_for(std::chrono::milliseconds(random() % 8));
        }
    }
    SetPackets(0, 0, 0, -1);  // sends whatever waits with the next read
    Feed("!");
    expected += "!";
    EXPECT_EQ(worker->Joined(), expected);
}

}  // namespace
}  // namespace kovrel::test
