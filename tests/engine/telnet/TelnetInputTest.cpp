// What the engine does with each kind of input, fed whole, split in two at
// every offset, and lying across the end of its ring. The expected bytes
// follow RFC 854, 856 and 2217 and this daemon's code forms: a server answers
// a low-form command in the high form and a high-form one in the low form.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/telnet/Telnet.h"
#include "engine/telnet/FakeTelnetUser.h"
#include "engine/telnet/TelnetInspector.h"
#include "engine/telnet/TelnetWire.h"

namespace kovrel::test {
namespace {

// These build expected events in the same notation wire() reads; a call is named the way the fake
// records it.
TelnetEvent Serial(const std::string& bytes) {
    return {TelnetEvent::kSerial, wire(bytes), ""};
}
TelnetEvent Net(const std::string& bytes) {
    return {TelnetEvent::kNetwork, wire(bytes), ""};
}
TelnetEvent Call(const std::string& call) {
    return {TelnetEvent::kCall, {}, call};
}
TelnetEvent Error(const std::string& message, const std::string& bytes) {
    return {TelnetEvent::kError, wire(bytes), message};
}

// One input case. An empty expected list means the input causes no event at all.
struct InputCase {
    const char* name;
    const char* input;
    std::vector<TelnetEvent> expected;
    // Captureless lambdas in the table convert to this pointer, and nullptr leaves the fake at its
    // defaults.
    void (*setup)(FakeTelnetUser&) = nullptr;
};

// gtest prints a parameter through this overload, so failures show the case name instead of the
// struct's bytes.
void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

// The error text the fake gives when a getter set to fail is called; each case that makes a getter
// fail expects it.
const std::string kGetFailure = FakeTelnetUser::GetFailure();

// Baud rates travel as four big-endian bytes: 0 1 194 0 is 65536 + 194 x 256 = 115200, and 0 0 255
// 0, with 255 doubled, is 65280; all zeros asks for the current rate. Other options are refused
// with DONT once each, whatever verb named them. A failing getter after a set still leaves the set
// call recorded. An error reports the whole subnegotiation, and data after it is still written. A
// command ended by IAC NOP is reported yet carried out.
const InputCase kInputCases[] = {
    // Plain data and the Telnet commands.
    {"PlainData", "1 2 3 65 0", {Serial("1 2 3 65 0")}},
    {"DoubledIacIsOneByte", "1 2 IAC IAC 3", {Serial("1 2 255 3")}},
    {"OnlyDoubledIacs", "IAC IAC IAC IAC IAC IAC", {Serial("255 255 255")}},
    {"LoneIacWaits", "7 IAC", {Serial("7")}},
    {"NopIsIgnored", "1 IAC NOP 2", {Serial("1 2")}},
    {"AytIsAnsweredWithNop", "65 IAC AYT 66", {Serial("65"), Net("IAC NOP"), Serial("66")}},
    {"BinaryAndComPortAreAccepted", "IAC WILL 0 IAC DO 0 IAC WILL 44 IAC DO 44 IAC WONT 0 IAC DONT 44", {}},
    {"OtherOptionsAreRefusedOnce",
     "IAC DO 24 IAC WILL 24 IAC WONT 1 IAC DONT 3 IAC DO 1 IAC WILL 255",
     {Net("IAC DONT 24"), Net("IAC DONT 1"), Net("IAC DONT 3"), Net("IAC DONT 255")}},
    {"LoneSeIsUnexpected", "IAC SE 7", {Error("Unexpected command code", "IAC SE"), Serial("7")}},
    {"UnknownCommandIsUnexpected",
     "IAC 200 IAC 1",
     {Error("Unexpected command code", "IAC 200"), Error("Unexpected command code", "IAC 1")}},
    {"DataFollowingACommandIsWritten",
     "IAC SB 44 5 8 IAC SE 1 2",
     {Call("SetLines(0x2,0x2)"), Net("IAC SB 44 105 8 IAC SE"), Serial("1 2")}},

    // SET-BAUDRATE.
    {"BaudRateSetAndAnswered",
     "IAC SB 44 1 0 1 194 0 IAC SE",
     {Call("SetBaudRate(115200)"), Net("IAC SB 44 101 0 1 194 0 IAC SE")}},
    {"BaudRateHighFormAnsweredLow",
     "IAC SB 44 101 0 0 37 128 IAC SE",
     {Call("SetBaudRate(9600)"), Net("IAC SB 44 1 0 0 37 128 IAC SE")}},
    {"BaudRateAsked", "IAC SB 44 1 0 0 0 0 IAC SE", {Net("IAC SB 44 101 0 0 37 128 IAC SE")}},
    {"BaudRateWithIacBytes",
     "IAC SB 44 1 0 0 IAC IAC 0 IAC SE",
     {Call("SetBaudRate(65280)"), Net("IAC SB 44 101 0 0 IAC IAC 0 IAC SE")}},
    {"BaudRateTooFewBytes",
     "IAC SB 44 1 0 37 128 IAC SE",
     {Error("invalid length", "IAC SB 44 1 0 37 128 IAC SE")}},
    {"BaudRateTooManyBytes",
     "IAC SB 44 101 0 0 0 37 128 IAC SE",
     {Error("invalid length", "IAC SB 44 101 0 0 0 37 128 IAC SE")}},
    {"BaudRateReadFails",
     "IAC SB 44 1 0 0 75 0 IAC SE",
     {Call("SetBaudRate(19200)"), Error(kGetFailure, "IAC SB 44 1 0 0 75 0 IAC SE")},
     [](FakeTelnetUser& user) { user.failing_gets = FakeTelnetUser::kFailGetBaudRate; }},

    // SET-DATASIZE.
    {"DataSizeSet", "IAC SB 44 2 7 IAC SE", {Call("SetDataSize(7)"), Net("IAC SB 44 102 7 IAC SE")}},
    {"DataSizeAskedHighForm", "IAC SB 44 102 0 IAC SE", {Net("IAC SB 44 2 8 IAC SE")}},
    {"DataSizeInvalid", "IAC SB 44 2 9 IAC SE", {Error("DATASIZE: invalid value", "IAC SB 44 2 9 IAC SE")}},
    {"DataSizeFourIsInvalid",
     "IAC SB 44 2 4 IAC SE",
     {Error("DATASIZE: invalid value", "IAC SB 44 2 4 IAC SE")}},
    {"DataSizeWithIacValue",
     "IAC SB 44 2 IAC IAC IAC SE",
     {Error("DATASIZE: invalid value", "IAC SB 44 2 IAC IAC IAC SE")}},
    {"DataSizeTooLong", "IAC SB 44 2 7 7 IAC SE", {Error("invalid length", "IAC SB 44 2 7 7 IAC SE")}},
    {"DataSizeSetThenReadFails",
     "IAC SB 44 2 6 IAC SE",
     {Call("SetDataSize(6)"), Error(kGetFailure, "IAC SB 44 2 6 IAC SE")},
     [](FakeTelnetUser& user) { user.failing_gets = FakeTelnetUser::kFailGetDataSize; }},

    // SET-PARITY: the wire counts from 1 (NONE), the port from 0.
    {"ParityEvenSet", "IAC SB 44 3 3 IAC SE", {Call("SetParity(2)"), Net("IAC SB 44 103 3 IAC SE")}},
    {"ParitySpaceSetHighForm", "IAC SB 44 103 5 IAC SE", {Call("SetParity(4)"), Net("IAC SB 44 3 5 IAC SE")}},
    {"ParityAsked", "IAC SB 44 3 0 IAC SE", {Net("IAC SB 44 103 1 IAC SE")}},
    {"ParityInvalid", "IAC SB 44 3 6 IAC SE", {Error("PARITY: invalid value", "IAC SB 44 3 6 IAC SE")}},

    // SET-STOPSIZE: the wire says 1 ONE, 2 TWO, 3 ONE-AND-A-HALF.
    {"StopSizeOne", "IAC SB 44 4 1 IAC SE", {Call("SetStopSize(0)"), Net("IAC SB 44 104 1 IAC SE")}},
    {"StopSizeTwo", "IAC SB 44 4 2 IAC SE", {Call("SetStopSize(2)"), Net("IAC SB 44 104 2 IAC SE")}},
    {"StopSizeOneAndAHalf", "IAC SB 44 104 3 IAC SE", {Call("SetStopSize(1)"), Net("IAC SB 44 4 3 IAC SE")}},
    {"StopSizeInvalid", "IAC SB 44 4 4 IAC SE", {Error("STOP_BITS: invalid value", "IAC SB 44 4 4 IAC SE")}},
    {"StopSizeUnknownToTheWireIsNotAnswered",
     "IAC SB 44 4 0 IAC SE",
     {},
     [](FakeTelnetUser& user) { user.stop_size = 7; }},

    // SET-CONTROL.
    {"FlowNone", "IAC SB 44 5 1 IAC SE", {Call("SetFlowControl(0)"), Net("IAC SB 44 105 1 IAC SE")}},
    {"FlowSoftware", "IAC SB 44 5 2 IAC SE", {Call("SetFlowControl(1)"), Net("IAC SB 44 105 2 IAC SE")}},
    {"FlowHardwareHighForm",
     "IAC SB 44 105 3 IAC SE",
     {Call("SetFlowControl(2)"), Net("IAC SB 44 5 3 IAC SE")}},
    {"FlowReadFails",
     "IAC SB 44 5 3 IAC SE",
     {Call("SetFlowControl(2)"), Error(kGetFailure, "IAC SB 44 5 3 IAC SE")},
     [](FakeTelnetUser& user) { user.failing_gets = FakeTelnetUser::kFailGetFlowControl; }},
    {"BreakOn", "IAC SB 44 5 5 IAC SE", {Call("SetBreak(on)"), Net("IAC SB 44 105 5 IAC SE")}},
    {"BreakOff", "IAC SB 44 5 6 IAC SE", {Call("SetBreak(off)"), Net("IAC SB 44 105 6 IAC SE")}},
    {"DtrOn", "IAC SB 44 5 8 IAC SE", {Call("SetLines(0x2,0x2)"), Net("IAC SB 44 105 8 IAC SE")}},
    {"DtrOffHighForm", "IAC SB 44 105 9 IAC SE", {Call("SetLines(0x2,0x0)"), Net("IAC SB 44 5 9 IAC SE")}},
    {"RtsOn", "IAC SB 44 5 11 IAC SE", {Call("SetLines(0x4,0x4)"), Net("IAC SB 44 105 11 IAC SE")}},
    {"RtsOff", "IAC SB 44 5 12 IAC SE", {Call("SetLines(0x4,0x0)"), Net("IAC SB 44 105 12 IAC SE")}},
    {"LineAnswersTellTheLinesTheDeviceKept",
     "IAC SB 44 5 9 IAC SE IAC SB 44 105 11 IAC SE",
     {Call("SetLines(0x2,0x0)"), Net("IAC SB 44 105 8 IAC SE"), Call("SetLines(0x4,0x4)"),
      Net("IAC SB 44 5 12 IAC SE")},
     [](FakeTelnetUser& user) {
         // DTR's bit 0x002 is set and the lines cannot change, so each answer reports what the
         // device kept instead of what was asked. DTR OFF is answered 8, DTR still on, and RTS ON
         // is answered 12, because RTS's bit 0x004 stays clear.
         user.lines = 0x002;
         user.lines_settable = false;
     }},
    {"LineAnswersRepeatTheRequestWhenLinesAreUnknown",
     "IAC SB 44 5 8 IAC SE IAC SB 44 105 9 IAC SE IAC SB 44 5 11 IAC SE IAC SB 44 5 12 IAC SE",
     {Call("SetLines(0x2,0x2)"), Net("IAC SB 44 105 8 IAC SE"), Call("SetLines(0x2,0x0)"),
      Net("IAC SB 44 5 9 IAC SE"), Call("SetLines(0x4,0x4)"), Net("IAC SB 44 105 11 IAC SE"),
      Call("SetLines(0x4,0x0)"), Net("IAC SB 44 105 12 IAC SE")},
     [](FakeTelnetUser& user) { user.lines = std::nullopt; }},
    {"ControlValuesWithoutAction",
     "IAC SB 44 5 0 IAC SE IAC SB 44 5 4 IAC SE IAC SB 44 5 7 IAC SE IAC SB 44 5 10 IAC SE "
     "IAC SB 44 5 13 IAC SE IAC SB 44 5 14 IAC SE IAC SB 44 5 15 IAC SE IAC SB 44 5 16 IAC SE "
     "IAC SB 44 5 17 IAC SE IAC SB 44 5 18 IAC SE IAC SB 44 105 19 IAC SE IAC SB 44 105 IAC IAC IAC SE",
     {}},
    {"ControlTooShort",
     "IAC SB 44 5 IAC SE",
     {Error("Subnegotiation command is too short", "IAC SB 44 5 IAC SE")}},
    {"RtsOnEndedByNop",
     "IAC SB 44 5 11 IAC NOP",
     {Error("Subnegitiation should end with SE character", "IAC SB 44 5 11 IAC NOP"),
      Call("SetLines(0x4,0x4)"), Net("IAC SB 44 105 11 IAC SE")}},

    // The notifications and masks.
    {"LineStateNotificationIgnored", "IAC SB 44 6 0 IAC SE IAC SB 44 106 16 IAC SE", {}},
    {"ModemStateNotificationIgnored", "IAC SB 44 7 48 IAC SE IAC SB 44 107 240 IAC SE", {}},
    {"ModemStateNotificationTooLong",
     "IAC SB 44 7 1 2 IAC SE",
     {Error("invalid length", "IAC SB 44 7 1 2 IAC SE")}},
    {"LineStateMaskIgnored", "IAC SB 44 10 240 IAC SE IAC SB 44 110 0 IAC SE", {}},
    {"LineStateMaskTooLong",
     "IAC SB 44 110 240 0 IAC SE",
     {Error("invalid length", "IAC SB 44 110 240 0 IAC SE")}},
    {"ModemStateMaskSendsTheState",
     "IAC SB 44 11 IAC IAC IAC SE",
     {Net("IAC SB 44 7 48 IAC SE")},
     [](FakeTelnetUser& user) { user.lines = 0x020 | 0x100; }},
    {"ModemStateMaskApplies",
     "IAC SB 44 111 16 IAC SE",
     {Net("IAC SB 44 7 16 IAC SE")},
     [](FakeTelnetUser& user) { user.lines = 0x020 | 0x100 | 0x080 | 0x040; }},
    {"ModemStateOfAClient",
     "IAC SB 44 11 128 IAC SE",
     {Net("IAC SB 44 107 128 IAC SE")},
     [](FakeTelnetUser& user) {
         user.client = true;
         user.lines = 0x040;
     }},
    {"ModemStateUnchangedSendsNothing",
     "IAC SB 44 11 0 IAC SE",
     {},
     [](FakeTelnetUser& user) { user.lines = 0x020; }},
    {"ModemStateMaskWithLinesUnknownSendsNothing",
     "IAC SB 44 11 IAC IAC IAC SE 5",
     {Serial("5")},
     [](FakeTelnetUser& user) { user.lines = std::nullopt; }},
    {"ModemStateMaskReadFails",
     "IAC SB 44 11 IAC IAC IAC SE 5",
     {Error(kGetFailure, "IAC SB 44 11 IAC IAC IAC SE"), Serial("5")},
     [](FakeTelnetUser& user) { user.failing_gets = FakeTelnetUser::kFailGetLines; }},

    // Codes the engine refuses and malformed subnegotiations.
    {"SignatureUnsupported", "IAC SB 44 0 65 66 IAC SE", {Error("unsupported", "IAC SB 44 0 65 66 IAC SE")}},
    {"FlowSuspendUnsupported", "IAC SB 44 8 0 IAC SE", {Error("unsupported", "IAC SB 44 8 0 IAC SE")}},
    {"FlowResumeUnsupported",
     "IAC SB 44 109 0 0 0 IAC SE",
     {Error("unsupported", "IAC SB 44 109 0 0 0 IAC SE")}},
    {"PurgeOfAClientIsAnswered", "IAC SB 44 112 3 IAC SE", {Call("Flush(3)"), Net("IAC SB 44 12 3 IAC SE")}},
    {"PurgeOfReceivedDataIsAnswered",
     "IAC SB 44 12 1 IAC SE",
     {Call("Flush(1)"), Net("IAC SB 44 112 1 IAC SE")}},
    {"PurgeOfAnUnknownKind",
     "IAC SB 44 12 4 IAC SE",
     {Error("PURGE-DATA: invalid value", "IAC SB 44 12 4 IAC SE")}},
    {"PurgeTooLong", "IAC SB 44 12 1 1 IAC SE", {Error("invalid length", "IAC SB 44 12 1 1 IAC SE")}},
    {"CodeThirteenInvalid", "IAC SB 44 13 0 IAC SE", {Error("Invalid CPO command", "IAC SB 44 13 0 IAC SE")}},
    {"CodeNinetyNineInvalid",
     "IAC SB 44 99 0 IAC SE",
     {Error("Invalid CPO command", "IAC SB 44 99 0 IAC SE")}},
    {"CodeOneHundredThirteenInvalid",
     "IAC SB 44 113 0 IAC SE",
     {Error("Invalid CPO command", "IAC SB 44 113 0 IAC SE")}},
    {"CodeIacInvalid",
     "IAC SB 44 IAC IAC 0 IAC SE",
     {Error("Invalid CPO command", "IAC SB 44 IAC IAC 0 IAC SE")}},
    {"OtherOptionSubnegotiation",
     "IAC SB 24 1 0 IAC SE",
     {Error("Expected CPO option code", "IAC SB 24 1 0 IAC SE")}},
    {"EmptySubnegotiation",
     "IAC SB IAC SE 9",
     {Error("Subnegotiation command is too short", "IAC SB IAC SE"), Serial("9")}},
    {"SubnegotiationWithoutEndWaits", "IAC SB 44 2 7 IAC IAC 1 2", {}},
};

class TelnetInput : public ::testing::TestWithParam<InputCase> {
protected:
    // Runs the case on a fresh engine, fed in the given pieces.
    std::vector<TelnetEvent> Run(const std::vector<std::vector<uint8_t>>& pieces) {
        // A new fake and engine for every run, so no held bytes or reply counts carry over between
        // splits.
        FakeTelnetUser user;
        // Setup runs before the engine is built, so every case starts from its prepared fake.
        if (GetParam().setup) GetParam().setup(user);
        Telnet engine(user);
        for (const auto& piece : pieces) {
            engine.Input(piece.data(), piece.size());
            // The ring's indexes are checked after every piece, not only at the end.
            EXPECT_EQ(TelnetInspector::RingFault(engine), "");
        }
        return user.events;
    }
};

TEST_P(TelnetInput, FedWhole) {
    EXPECT_EQ(Run({wire(GetParam().input)}), GetParam().expected);
}

// Any split, including one inside a command, must give the same events as whole input, so the
// engine has to keep partial commands across calls.
TEST_P(TelnetInput, SplitAtEveryOffset) {
    const auto input = wire(GetParam().input);
    // Split 0 and split input.size() each make one piece empty, so a zero-length Input is
    // exercised too.
    for (size_t split = 0; split <= input.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        EXPECT_EQ(Run({{input.begin(), input.begin() + split}, {input.begin() + split, input.end()}}),
                  GetParam().expected);
    }
    std::vector<std::vector<uint8_t>> bytes;
    // One Input per byte gives the most pieces possible.
    for (uint8_t byte : input) bytes.push_back({byte});
    EXPECT_EQ(Run(bytes), GetParam().expected) << "byte by byte";
}

// Plain data up to a lone IAC moves the ring's read position near its end;
// NOP completes that IAC, and the case follows, crossing the end at `at`.
TEST_P(TelnetInput, AcrossTheRingEnd) {
    const auto input = wire(GetParam().input);
    for (size_t at = 0; at <= input.size(); ++at) {
        SCOPED_TRACE("ring ends after byte " + std::to_string(at));
        // The x bytes take offsets 0 to kRingSize-3-at, the IAC takes kRingSize-2-at and the NOP
        // kRingSize-1-at, so exactly at case bytes fit before the wrap. With a 4096 ring and at 3:
        // IAC at 4091, NOP at 4092, case bytes at 4093 to 4095, the fourth at 0.
        std::vector<uint8_t> first(Telnet::kRingSize - 2 - at, 'x');
        first.push_back(255);
        // Built by copy rather than insert: g++ 12 at -O2 misreads the insert
        // into a one-byte vector as out of bounds.
        std::vector<uint8_t> second(1 + input.size(), 241);
        // second starts as all 241, NOP. The case is copied in after its first byte, so that NOP
        // completes the waiting IAC.
        std::copy(input.begin(), input.end(), second.begin() + 1);

        auto expected = GetParam().expected;
        // The x bytes are expected as serial data. They join the front of the case's first event
        // when it is already serial, and otherwise form a new first event ahead of the rest.
        if (expected.empty() || expected[0].kind != TelnetEvent::kSerial)
            expected.insert(expected.begin(), TelnetEvent{TelnetEvent::kSerial, {}, ""});
        // first.end() - 1 leaves out the IAC, which together with the NOP is a command, not data.
        expected[0].bytes.insert(expected[0].bytes.begin(), first.begin(), first.end() - 1);
        EXPECT_EQ(Run({first, second}), expected);
    }
}

// Test names come from each case's name field, so those names must be unique and valid gtest
// names.
INSTANTIATE_TEST_SUITE_P(Cases, TelnetInput, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace
}  // namespace kovrel::test
