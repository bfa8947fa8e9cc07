// The engine's own sequences (opening, SET-CONTROL, modem state), how it
// matches replies to what it sent, subnegotiations too long for its ring,
// and how it hands data to the serial port.
#include <climits>
#include <optional>
#include <ostream>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/telnet/Telnet.h"
#include "support/CapturedLog.h"
#include "engine/telnet/FakeTelnetUser.h"
#include "engine/telnet/TelnetInspector.h"
#include "engine/telnet/TelnetWire.h"

namespace kovrel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The port's line bits as the fake user reports and takes them. The engine maps them to the
// modem-state byte, where the tests show kCts as 16, kDsr as 32, kCar as 128, and so kRng as the
// 64 left in 240.
constexpr unsigned kCts = 0x020;
constexpr unsigned kDsr = 0x100;
constexpr unsigned kRng = 0x080;
constexpr unsigned kCar = 0x040;

// The bytes sent to the peer, one entry per call.
std::vector<Bytes> sent(const FakeTelnetUser& user) {
    std::vector<Bytes> calls;
    for (const auto& event : user.events)
        if (event.kind == TelnetEvent::kNetwork) calls.push_back(event.bytes);
    return calls;
}

// Parses each expected text on its own and keeps one byte vector per send, so it lines up entry
// for entry with sent() and also checks how the bytes were split into sends.
std::vector<Bytes> wires(const std::vector<std::string>& texts) {
    std::vector<Bytes> calls;
    for (const auto& text : texts) calls.push_back(wire(text));
    return calls;
}

// Delivers the whole text in one Input call; the split and chunked tests cover other deliveries.
void feed(Telnet& engine, const std::string& text) {
    const Bytes bytes = wire(text);
    engine.Input(bytes.data(), bytes.size());
}

// One opening: whether the fake user is a client, the port lines known at the start, and the
// expected sends in order.
struct OpeningCase {
    const char* name;
    bool client;
    std::optional<unsigned> lines;  // nothing: unknown
    std::vector<std::string> expected;
};

void PrintTo(const OpeningCase& opening, std::ostream* out) {
    *out << opening.name;
}

class TelnetOpening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(TelnetOpening, SendsOptionsLineStateMaskAndRtsAndDtrOfKnownLines) {
    FakeTelnetUser user;
    user.client = GetParam().client;
    Telnet engine(user);
    // Zero is a known state with no line set and still produces the RTS and DTR commands; only
    // nullopt leaves them out.
    engine.Negotiate(GetParam().lines);
    EXPECT_EQ(sent(user), wires(GetParam().expected));
}

// Read together, the cases show RTS turned ON exactly when kCts is among the lines and DTR ON
// exactly when kDsr is, while kRng and kCar change nothing. A server sends codes 5 and 10, and a
// client sends the same codes plus 100. With the lines unknown, the opening stops after the
// line-state mask.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetOpening,
    ::testing::Values(OpeningCase{"ServerNoLines",
                                  false,
                                  0,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 10 240 IAC SE",
                                   "IAC SB 44 5 12 IAC SE", "IAC SB 44 5 9 IAC SE"}},
                      OpeningCase{"ServerCtsOnly",
                                  false,
                                  kCts | kRng,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 10 240 IAC SE",
                                   "IAC SB 44 5 11 IAC SE", "IAC SB 44 5 9 IAC SE"}},
                      OpeningCase{"ClientCtsAndDsr",
                                  true,
                                  kCts | kDsr,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 110 240 IAC SE",
                                   "IAC SB 44 105 11 IAC SE", "IAC SB 44 105 8 IAC SE"}},
                      OpeningCase{"ClientDsrOnly",
                                  true,
                                  kDsr | kCar,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 110 240 IAC SE",
                                   "IAC SB 44 105 12 IAC SE", "IAC SB 44 105 8 IAC SE"}},
                      OpeningCase{"ServerLinesUnknown",
                                  false,
                                  std::nullopt,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 10 240 IAC SE"}},
                      OpeningCase{"ClientLinesUnknown",
                                  true,
                                  std::nullopt,
                                  {"IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44", "IAC SB 44 110 240 IAC SE"}}),
    [](const ::testing::TestParamInfo<OpeningCase>& param_info) { return param_info.param.name; });

TEST(Telnet, ModemStateIsSentWhenItsMaskedValueChanges) {
    FakeTelnetUser user;
    Telnet engine(user);
    // A server sends the modem state with code 7, and kCts alone becomes 16; the identical call
    // after it sends nothing.
    engine.NotifyModemState(kCts);
    engine.NotifyModemState(kCts);
    // The extra 0x006 bits are not among the four lines and do not reach the byte: the four lines
    // give 240.
    engine.NotifyModemState(kCts | kDsr | kRng | kCar | 0x006);
    EXPECT_EQ(sent(user), wires({"IAC SB 44 7 16 IAC SE", "IAC SB 44 7 240 IAC SE"}));

    // Once the peer masks everything, the state reads 0: sent once, then never again.
    user.lines = kCts;
    feed(engine, "IAC SB 44 11 0 IAC SE");
    engine.NotifyModemState(kDsr);
    engine.NotifyModemState(kCar | kCts);
    EXPECT_EQ(sent(user), wires({"IAC SB 44 7 16 IAC SE", "IAC SB 44 7 240 IAC SE", "IAC SB 44 7 0 IAC SE"}));

    FakeTelnetUser client_user;
    client_user.client = true;
    // A client uses the high form, 107, and kDsr becomes 32.
    Telnet client(client_user);
    client.NotifyModemState(kDsr);
    EXPECT_EQ(sent(client_user), wires({"IAC SB 44 107 32 IAC SE"}));
}

TEST(Telnet, SendControlPicksTheValueByTheMaskedLines) {
    FakeTelnetUser user;
    Telnet engine(user);
    // SendControl sends the third argument when the second's bit is set in the first, and
    // otherwise that value plus one: 11 becomes 12 and 8 becomes 9 in the calls that follow.
    engine.SendControl(kCts, kCts, 11);
    engine.SendControl(kDsr, kCts, 11);
    engine.SendControl(kDsr, kDsr, 8);
    engine.SendControl(0, kDsr, 8);
    // A 255 in the value is doubled to IAC IAC so that it is not read as a command.
    engine.SendComPortOption(7, 255);
    EXPECT_EQ(sent(user), wires({"IAC SB 44 5 11 IAC SE", "IAC SB 44 5 12 IAC SE", "IAC SB 44 5 8 IAC SE",
                                 "IAC SB 44 5 9 IAC SE", "IAC SB 44 7 IAC IAC IAC SE"}));
}

TEST(Telnet, LogsWhatItSendsAndScans) {
    CapturedLog log;
    FakeTelnetUser user;
    Telnet engine(user);
    // Each SendControl logs + when the bit is set in the lines and - when it is not, followed by
    // the value sent in hex: 0b for 11, 09 for 9. The modem-state line shows the byte b0, which is
    // 16 + 32 + 128.
    engine.SendControl(kCts, kCts, 11);
    engine.SendControl(0, kDsr, 8);
    engine.NotifyModemState(kCts | kCar | kDsr);
    // This piece ends on a lone IAC, which waits until the NOP in the next piece completes it;
    // each Input adds one scan line to the log.
    feed(engine, "1 2 3 IAC");
    feed(engine, "NOP IAC AYT");
    EXPECT_EQ(log.Captured(),
              (std::vector<std::string>{"7 /dev/ttyT0: +0040, sending 0b", "7 /dev/ttyT0: -0400, sending 09",
                                        "8 /dev/ttyT0: lines: 0540, state: b0, mask: ff, old_state: 00",
                                        "7 /dev/ttyT0: 4 4 3", "7 /dev/ttyT0: 4 4 0"}));
}

TEST(Telnet, FlowControlValueOfThePort) {
    FakeTelnetUser user;
    Telnet engine(user);
    // Flow values 0, 1 and 2 go out as wire values 1, 2 and 3, the reverse of how a received 1 to
    // 3 is set. Any other port value has no wire value.
    const std::pair<int, std::optional<uint8_t>> cases[] = {
        {0, 1}, {1, 2}, {2, 3}, {3, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [flow, value] : cases) {
        user.flow_control = flow;
        EXPECT_EQ(engine.FlowControlValue(), value) << flow;
    }
}

// A server engine expects the answers to its SET-CONTROL commands in the high
// form; whatever comes first in that form is taken as those answers.
TEST(Telnet, RepliesAreMatchedByCountInOrderOfArrival) {
    FakeTelnetUser user;
    Telnet engine(user);
    // RTS OFF and DTR OFF each leave one SET-CONTROL answer pending, and the line-state mask
    // leaves one answer of its own.
    engine.Negotiate(0);  // RTS OFF, DTR OFF: two answers expected
    user.events.clear();

    feed(engine, "IAC SB 44 5 11 IAC SE");        // low form: a request all the same
    feed(engine, "IAC SB 44 105 8 IAC SE");       // the peer's own DTR ON, taken as a reply
    feed(engine, "IAC SB 44 105 3 IAC SE");       // the second reply: of a reply only a flow value is applied
    feed(engine, "IAC SB 44 105 9 IAC SE");       // the answer to DTR OFF, now a request
    feed(engine, "IAC SB 44 10 240 0 0 IAC SE");  // the answer to the line-state mask: no length check
    feed(engine, "IAC SB 44 10 240 0 IAC SE");    // nothing outstanding: a request, checked
    // Only the RTS ON request is set and answered, in the high form. The first reply does nothing,
    // and the second only sets flow 2. With both answers used, 105 9 is a request, so it is set
    // and then answered in the low form.
    EXPECT_EQ(user.events, (std::vector<TelnetEvent>{
                               {TelnetEvent::kCall, {}, "SetLines(0x4,0x4)"},
                               {TelnetEvent::kNetwork, wire("IAC SB 44 105 11 IAC SE"), ""},
                               {TelnetEvent::kCall, {}, "SetFlowControl(2)"},
                               {TelnetEvent::kCall, {}, "SetLines(0x2,0x0)"},
                               {TelnetEvent::kNetwork, wire("IAC SB 44 5 9 IAC SE"), ""},
                               {TelnetEvent::kError, wire("IAC SB 44 10 240 0 IAC SE"), "invalid length"},
                           }));
}

TEST(Telnet, ReplyCountsBelongToTheirEngine) {
    FakeTelnetUser first_user;
    FakeTelnetUser second_user;
    Telnet first(first_user);
    Telnet second(second_user);
    // The first engine now waits for two replies. The second engine sent nothing, so it treats 105
    // 8 as a request and answers it in the low form.
    first.Negotiate(0);
    feed(second, "IAC SB 44 105 8 IAC SE");
    EXPECT_EQ(sent(second_user), wires({"IAC SB 44 5 8 IAC SE"}));
}

TEST(Telnet, ReplyCountsStopAtTheirLimit) {
    FakeTelnetUser user;
    Telnet engine(user);
    // Form 0, code 7 counts the low-form replies awaited to the engine's own modem-state sends;
    // the fed low-form 7 below takes one off it. Form 1, code 5 holds the SET-CONTROL answers,
    // which come in the high form.
    int& modem_state = TelnetInspector::PendingReplies(engine, 0, 7);
    modem_state = INT_MAX - 1;
    engine.NotifyModemState(0);
    engine.NotifyModemState(0);
    engine.NotifyModemState(0);
    // Sends add one but stop at INT_MAX instead of overflowing the int, and a matching reply still
    // takes one off.
    EXPECT_EQ(modem_state, INT_MAX);
    feed(engine, "IAC SB 44 7 0 IAC SE");
    EXPECT_EQ(modem_state, INT_MAX - 1);

    int& control = TelnetInspector::PendingReplies(engine, 1, 5);
    control = INT_MAX;
    engine.SendControl(0, kCts, 11);
    EXPECT_EQ(control, INT_MAX);
}

// Whole, in the worker's read size, in odd pieces and byte by byte.
std::vector<std::vector<TelnetEvent>> events_for_chunkings(const Bytes& input) {
    std::vector<std::vector<TelnetEvent>> results;
    // 4095 and 4097 sit one on either side of the ring's 4096 bytes, so pieces end just before and
    // just after a wrap; 1 gives input byte by byte.
    for (size_t chunk : {input.size(), size_t{2048}, size_t{1000}, size_t{4095}, size_t{4097}, size_t{1}}) {
        FakeTelnetUser user;
        Telnet engine(user);
        for (size_t at = 0; at < input.size(); at += chunk) {
            engine.Input(input.data() + at, std::min(chunk, input.size() - at));
            EXPECT_EQ(TelnetInspector::RingFault(engine), "") << "chunk " << chunk;
        }
        results.push_back(user.events);
    }
    return results;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct LongCase {
    const char* name;
    Bytes input;
    std::vector<TelnetEvent> expected;
};

void PrintTo(const LongCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<LongCase> long_cases() {
    const Bytes z(5000, 'z');
    const Bytes after = wire("111 107 IAC SB 44 2 7 IAC SE");  // "ok", then a good command
    const std::vector<TelnetEvent> after_events{{TelnetEvent::kSerial, wire("111 107"), ""},
                                                {TelnetEvent::kCall, {}, "SetDataSize(7)"},
                                                {TelnetEvent::kNetwork, wire("IAC SB 44 102 7 IAC SE"), ""}};
    // The report carries what the ring held: the subnegotiation's first bytes.
    auto too_long = [&](const Bytes& input, size_t start) {
        // Data before start arrives as one serial write. The error then carries exactly kRingSize
        // bytes from IAC SB, and the rest of the subnegotiation up to its end yields nothing
        // before the after events.
        std::vector<TelnetEvent> events;
        if (start > 0)
            events.push_back({TelnetEvent::kSerial, Bytes(input.begin(), input.begin() + start), ""});
        events.push_back({TelnetEvent::kError,
                          Bytes(input.begin() + start, input.begin() + start + Telnet::kRingSize),
                          "Subnegotiation is too long"});
        events.insert(events.end(), after_events.begin(), after_events.end());
        return events;
    };
    std::vector<LongCase> cases;

    // 4 header bytes, 5000 z and IAC SE make 5006 bytes, so the report holds the header and the
    // first 4092 z.
    const Bytes plain = concat({wire("IAC SB 44 1"), z, wire("IAC SE"), after});
    cases.push_back({"LongerThanTheRing", plain, too_long(plain, 0)});

    // The IAC at the ring's last place is the first of a doubled pair.
    const Bytes pair = concat(
        {wire("IAC SB 44 1"), Bytes(4091, 'z'), wire("IAC IAC"), Bytes(10, 'z'), wire("IAC SE"), after});
    // 4 header bytes plus 4091 z put the first IAC at offset 4095, and its partner falls outside
    // the ring. The pair is still skipped as data, and only the later IAC SE ends the skip.
    cases.push_back({"DoubledIacAtTheRingEnd", pair, too_long(pair, 0)});

    // The IAC at the ring's last place starts the terminator.
    const Bytes end = concat({wire("IAC SB 44 1"), Bytes(4091, 'z'), wire("IAC SE"), after});
    // The IAC at offset 4095 has its SE outside the ring, and that SE still ends the skip, so the
    // good command after it is handled.
    cases.push_back({"TerminatorAtTheRingEnd", end, too_long(end, 0)});

    // Data before it is written; "IAC IAC" inside the skipped part is data, "IAC NOP" ends it.
    const Bytes data_first = concat({wire("1 2"), wire("IAC SB 44 1"), z, wire("IAC IAC 1 IAC NOP"), after});
    cases.push_back({"DataBeforeItIsWritten", data_first, too_long(data_first, 2)});

    // Exactly the ring's size is still handled as a command.
    const Bytes fits = concat({wire("IAC SB 44 2"), Bytes(4090, 'z'), wire("IAC SE"), after});
    {
        std::vector<TelnetEvent> expected{
            {TelnetEvent::kError, Bytes(fits.begin(), fits.begin() + 4096), "invalid length"}};
        expected.insert(expected.end(), after_events.begin(), after_events.end());
        cases.push_back({"FillingTheRingExactly", fits, expected});
    }
    return cases;
}

class TelnetLongSubnegotiation : public ::testing::TestWithParam<LongCase> {};

TEST_P(TelnetLongSubnegotiation, IsReportedSkippedAndLosesNothingElse) {
    for (const auto& events : events_for_chunkings(GetParam().input)) EXPECT_EQ(events, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetLongSubnegotiation, ::testing::ValuesIn(long_cases()),
                         [](const ::testing::TestParamInfo<LongCase>& param_info) {
                             return param_info.param.name;
                         });

TEST(Telnet, DataRunWithDoubledIacsIsOneWrite) {
    FakeTelnetUser user;
    Telnet engine(user);
    // An undoubled IAC IAC pair stays within one data run and one write. IAC NOP ends the run, so
    // 6 255 is a second write.
    feed(engine, "1 2 IAC IAC 3 4 IAC IAC IAC IAC 5 IAC NOP 6 IAC IAC");
    EXPECT_EQ(user.writes, wires({"1 2 255 3 4 255 255 5", "6 255"}));
}

TEST(Telnet, DataRunAcrossTheRingEndIsTwoWrites) {
    FakeTelnetUser user;
    Telnet engine(user);
    Bytes first(4090, 'x');
    first.push_back(255);  // waits, so that the next input lands at the ring's end
    engine.Input(first.data(), first.size());
    user.writes.clear();
    // The 4090 x and the waiting IAC take offsets 0 to 4090, so NOP lands at 4091. Then 1 2 3 and
    // the pair's first IAC fill 4092 to 4095, and the second IAC wraps to 0, where the write is
    // cut.
    feed(engine, "NOP 1 2 3 IAC IAC 4 IAC IAC 5");  // the pair straddles the end
    EXPECT_EQ(user.writes, wires({"1 2 3 255", "4 255 5"}));
}

TEST(Telnet, FailedSerialWriteLosesOnlyItsOwnData) {
    FakeTelnetUser user;
    Telnet engine(user);
    bool fail = true;
    user.on_call = [&] {
        if (fail) {
            fail = false;
            throw std::runtime_error("write failed");
        }
    };
    const Bytes input = wire("1 2 IAC NOP 3 4");
    EXPECT_THROW(engine.Input(input.data(), input.size()), std::runtime_error);
    EXPECT_EQ(TelnetInspector::RingFault(engine), "");
    feed(engine, "5");
    // 1 2, whose write failed, is gone; 3 4 stayed held and goes out with 5 on the next Input.
    EXPECT_EQ(user.serial, wire("3 4 5"));
}

}  // namespace
}  // namespace kovrel::test
