/*
 * Checks that serial settings from the connection's XML reach the pseudo-terminal behind a
 * worker's virtual port, by reading back the termios of the port's native handle. Each
 * parameterised case opens a worker with one serial element and checks the speed, parity checking,
 * stop bits and flow bits. A table test checks the mapping from baud rate to speed and back. Two
 * fixture tests show that a refused rate keeps the old speed while the other settings still apply,
 * and that an update with no port logs no mode change.
 */
#include <termios.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/serial/BaudRates.h"
#include "engine/worker/WorkerFixture.h"

namespace kovrel::test {
namespace {

// The values go in unescaped, so ("9600", "8", "none", "1", "none") gives <serial baudrate="9600"
// databits="8" parity="none" stopbits="1" flowcontrol="none"/>.
std::string serial_xml(const std::string& rate, const std::string& bits, const std::string& parity,
                       const std::string& stop, const std::string& flow) {
    return "<serial baudrate=\"" + rate + "\" databits=\"" + bits + "\" parity=\"" + parity +
           "\" stopbits=\"" + stop + "\" flowcontrol=\"" + flow + "\"/>";
}

// What a pseudo-terminal keeps of the settings: the kernel forces CS8 and
// clears PARENB on it, so those two are checked on the termios changes alone.
struct DeviceCase {
    const char* rate;
    const char* parity;
    const char* stop;
    const char* flow;
    speed_t speed;
    // Only the "none" case below expects false; INPCK and IGNPAR are checked as exact opposites.
    bool parity_checked;  // INPCK rather than IGNPAR
    bool two_stop_bits;
    // Compared against the masked c_iflag bits, so 0 means that neither IXON nor IXOFF may be set.
    tcflag_t input_flow;  // of IXON | IXOFF
    bool hardware_flow;
};

// gtest uses this to print a failing case as its four strings instead of raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* out) {
    *out << c.rate << " " << c.parity << " " << c.stop << " " << c.flow;
}

class SerialSettingsOnDevice : public WorkerFixture, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SerialSettingsOnDevice, ReachTheDevice) {
    const DeviceCase& c = GetParam();
    // Data bits are always "8", since the kernel forces CS8 on a pseudo-terminal anyway.
    MakeWorker("", serial_xml(c.rate, "8", c.parity, c.stop, c.flow));
    worker->OpenSerialPort();
    ASSERT_NE(worker->port(), nullptr);
    termios t{};
    ASSERT_EQ(tcgetattr(worker->port()->native_handle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity_checked);
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, !c.parity_checked);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    // Software flow must set both IXON and IXOFF; one of them alone fails.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.input_flow);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.hardware_flow);
    EXPECT_EQ(log.TextAtOrBelow(kLogErr), "");
    // Exactly one mode change per open.
    EXPECT_EQ(log.Count(kLogDebug, "Changing port mode"), 1u);
}

// The cases include the table's extremes 50 and 4000000 and rate 0 (B0). A stop-bit value of "1.5"
// is expected to set CSTOPB just as "2" would.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialSettingsOnDevice,
    ::testing::Values(DeviceCase{"115200", "none", "1", "none", B115200, false, false, 0, false},
                      DeviceCase{"4000000", "odd", "2", "sw", B4000000, true, true, IXON | IXOFF, false},
                      DeviceCase{"50", "mark", "1.5", "hw", B50, true, true, 0, true},
                      DeviceCase{"0", "space", "1", "none", B0, true, false, 0, false},
                      DeviceCase{"1152000", "even", "1", "hw", B1152000, true, false, 0, true}),
    [](const ::testing::TestParamInfo<DeviceCase>& param_info) {
        // For example "rate_115200_none"; each rate and parity pair is distinct, so the names are
        // unique.
        return std::string("rate_") + param_info.param.rate + "_" + param_info.param.parity;
    });

TEST(BaudRates, AcceptExactlyTheTable) {
    const uint32_t accepted[] = {0,       50,      75,      110,     134,    150,    200,    300,
                                 600,     1200,    1800,    2400,    4800,   9600,   19200,  38400,
                                 57600,   115200,  230400,  460800,  500000, 576000, 921600, 1000000,
                                 1152000, 2000000, 3000000, 3500000, 4000000};
    for (uint32_t rate : accepted) {
        const auto speed = speed_for_baud_rate(rate);
        ASSERT_TRUE(speed) << rate;
        EXPECT_EQ(baud_rate_for_speed(*speed), rate);
    }
    // 4000001 is one above the largest accepted rate, and 1500000 lies between accepted rates.
    for (uint32_t rate : {1u, 1500000u, 2500000u, 14400u, 4000001u})
        EXPECT_FALSE(speed_for_baud_rate(rate)) << rate;
    // B1500000 exists in termios but has no rate here.
    EXPECT_FALSE(baud_rate_for_speed(B1500000));
}

class SerialSettings : public WorkerFixture {};

TEST_F(SerialSettings, RefusedRateKeepsTheSpeedButTheOtherSettingsApply) {
    MakeWorker("", serial_xml("9600", "8", "none", "1", "none"));
    worker->OpenSerialPort();
    ASSERT_NE(worker->port(), nullptr);
    // This replaces the connection's configuration; the open port changes only when
    // UpdateSerialSettings runs.
    configure(connection, serial_xml("1500000", "8", "even", "2", "hw"));
    worker->UpdateSerialSettings();

    termios t{};
    ASSERT_EQ(tcgetattr(worker->port()->native_handle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    // The rate error must be the only one at or below the error level.
    EXPECT_EQ(log.Count(kLogErr, "Failed to set baud rate: (asio.system:22) Invalid argument"), 1u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 1u);
}

TEST_F(SerialSettings, WithoutAPortNothingIsAppliedOrLogged) {
    MakeWorker();
    worker->UpdateSerialSettings();
    EXPECT_EQ(log.Count(kLogDebug, "Changing port mode"), 0u);
}

}  // namespace
}  // namespace kovrel::test
