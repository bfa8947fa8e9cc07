/*
 * Checks the helpers that write serial settings into a termios structure: character size, parity,
 * stop bits, flow control and baud rate. Each test fills a zeroed termios, calls one helper and
 * compares the whole flag word or the masked bits. This shows both what a helper sets and what it
 * leaves alone.
 */
#include <termios.h>

#include <gtest/gtest.h>

#include "engine/params/ConnectionParams.h"
#include "engine/serial/TermiosSettings.h"

namespace kovrel {
namespace {

TEST(TermiosSettings, CharSizeFiveToEightAndFiveOtherwise) {
    // Sizes 5 to 8 map to their own CS constant, and 9 and 0 both fall back to CS5.
    const std::pair<uint32_t, tcflag_t> cases[] = {{5, CS5}, {6, CS6}, {7, CS7},
                                                   {8, CS8}, {9, CS5}, {0, CS5}};
    for (const auto& [bits, size] : cases) {
        termios t{};
        // CREAD is set beside CS8 so that the exact comparison also proves only the size bits
        // change.
        t.c_cflag = CS8 | CREAD;
        set_char_size(t, bits);
        EXPECT_EQ(t.c_cflag, size | CREAD) << bits;
    }
}

struct ParityCase {
    int parity;
    tcflag_t cflags;  // of PARENB | PARODD | CMSPAR
};

void PrintTo(const ParityCase& c, std::ostream* out) {
    *out << word_of(parity_words, c.parity);
}

class TermiosParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(TermiosParity, SetsItsFlagsAndChecksInputUnlessNone) {
    // Starting once with no parity bits and once with all three set proves each helper clears
    // leftovers as well as setting its own bits.
    for (tcflag_t before : {tcflag_t(0), tcflag_t(PARENB | PARODD | CMSPAR)}) {
        termios t{};
        t.c_cflag = before | CS8;
        // PARMRK and IGNPAR act as markers: with parity none they survive, otherwise the whole
        // input word is replaced by INPCK alone.
        t.c_iflag = PARMRK | IGNPAR;
        set_parity(t, GetParam().parity);
        EXPECT_EQ(t.c_cflag, GetParam().cflags | CS8);
        if (GetParam().parity == kParityNone) {
            EXPECT_EQ(t.c_iflag, tcflag_t(PARMRK | IGNPAR));
        } else {
            EXPECT_EQ(t.c_iflag, tcflag_t(INPCK));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TermiosParity,
                         ::testing::Values(ParityCase{kParityNone, 0},
                                           ParityCase{kParityOdd, PARENB | PARODD},
                                           ParityCase{kParityEven, PARENB},
                                           ParityCase{kParityMark, PARENB | PARODD | CMSPAR},
                                           ParityCase{kParitySpace, PARENB | CMSPAR}),
                         [](const ::testing::TestParamInfo<ParityCase>& param_info) {
                             // The parity value indexes parity_words directly, so every listed
                             // parity must be a valid index into that table.
                             return std::string(parity_words[static_cast<size_t>(param_info.param.parity)]);
                         });

TEST(TermiosSettings, StopBitsOneAndAHalfIsSentAsTwo) {
    termios t{};
    set_stop_bits(t, kStopBitsOneAndHalf);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    // The unknown value 7, given after one and a half, leaves CSTOPB set.
    set_stop_bits(t, 7);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    set_stop_bits(t, kStopBitsOne);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
}

TEST(TermiosSettings, FlowControlAndUnknownValuesChangeNothing) {
    termios t{};
    set_flow_control(t, kFlowSoftware);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // The unknown value 9 keeps the software flags from the previous call.
    set_flow_control(t, 9);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    set_flow_control(t, kFlowHardware);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    set_flow_control(t, kFlowNone);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST(TermiosSettings, RefusedRateLeavesTheSpeed) {
    termios t{};
    cfsetspeed(&t, B9600);
    // Both refused rates return false, and the B9600 set before stays in place.
    EXPECT_FALSE(set_baud_rate(t, 1500000));
    EXPECT_FALSE(set_baud_rate(t, 2500000));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_TRUE(set_baud_rate(t, 0));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B0));
}

}  // namespace
}  // namespace kovrel
