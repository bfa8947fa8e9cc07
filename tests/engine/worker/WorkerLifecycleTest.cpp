/*
 * These tests drive a RecordingWorker through its lifecycle. Run opens or skips the serial port
 * and starts the network side, and StopWorkloop closes both. They also cover a real
 * pseudo-terminal carrying bytes both ways, a device that vanishes and comes back, a virtual port
 * rebuilt when its last application closes, and reads that survive a reopen or a throwing network
 * side. The fixture's link, dir, log, guard and application descriptor are shared state. Each test
 * checks the worker's counters (starts, opened, closing, bytes_read, bytes_written, packets) and
 * the captured log lines.
 */
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/connection/ClientConnection.h"
#include "engine/worker/WorkerFixture.h"

namespace kovrel::test {
namespace {

// Returns the path a symbolic link points at, or an empty string when readlink fails, so tests
// read empty as "the virtual port's link does not exist". readlink adds no terminating NUL, so the
// returned length n bounds the string.
std::string link_target(const std::string& path) {
    std::array<char, 4096> buffer{};
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

// Reads until count bytes have arrived, asking only for the bytes still missing so nothing past
// count is consumed. It stops early on end of file or error (n <= 0) and returns what it got, so a
// short result shows the data never came.
std::string read_exactly(int fd, size_t count) {
    std::string data;
    while (data.size() < count) {
        char chunk[256];
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - data.size()));
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

class WorkerLifecycle : public WorkerFixture {
protected:
    // The bool is whether the worker accepted the bytes. With no port open it is still true, which
    // is why tests also check bytes_written.
    bool Write(const std::string& data) {
        return worker->WriteToSerial(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
};

// Run must open the virtual port (its link appears, opened is 1) and start the network side once.
// StopWorkloop undoes both and removes the link with the port.
TEST_F(WorkerLifecycle, RunOpensThePortThenStartsAndStopClosesEverything) {
    MakeWorker();
    worker->Run();
    ASSERT_NE(worker->port(), nullptr);
    EXPECT_EQ(worker->starts, 1);
    EXPECT_EQ(worker->opened, 1);
    EXPECT_FALSE(link_target(link).empty());

    worker->StopWorkloop();
    EXPECT_EQ(worker->stops, 1);
    EXPECT_EQ(worker->closing, 1);
    EXPECT_EQ(worker->port(), nullptr);
    EXPECT_TRUE(worker->workloop.stopped());
    struct stat status {};
    EXPECT_NE(lstat(link.c_str(), &status), 0);  // the link went with the port
    EXPECT_EQ(log.Count(kLogInfo, "Stopping workloop"), 1u);
    EXPECT_EQ(log.Count(kLogInfo, "Workloop stopped"), 1u);
}

TEST_F(WorkerLifecycle, OnDemandConnectionStartsWithoutOpeningThePort) {
    // Configured with an on-demand client, the worker starts the network side but opens no port,
    // so no link is created.
    ClientConnection on_demand(nullptr);
    pugi::xml_document document;
    const std::string xml =
        "<connection port=\"" + link + "\" virtual=\"true\"><client ondemand=\"true\"/></connection>";
    ASSERT_TRUE(document.load_string(xml.c_str()));
    ASSERT_TRUE(on_demand.Configure(document.document_element()).ok);
    RecordingWorker idle(&on_demand);
    idle.Run();
    EXPECT_EQ(idle.port(), nullptr);
    EXPECT_EQ(idle.starts, 1);
    EXPECT_TRUE(link_target(link).empty());
}

TEST_F(WorkerLifecycle, PortThatCannotOpenLeavesTheSerialSideClosedButStartsTheNetwork) {
    // The path does not exist and is not virtual, so opening fails with one error line while the
    // network side still starts. Writes are then accepted but reach no device, leaving
    // bytes_written at 0.
    configure(connection, "", "port=\"" + (dir / "no-such-device") + "\" virtual=\"false\"");
    worker = std::make_unique<RecordingWorker>(&connection);
    worker->Run();
    EXPECT_EQ(worker->port(), nullptr);
    EXPECT_EQ(worker->starts, 1);
    EXPECT_EQ(worker->opened, 0);
    EXPECT_EQ(log.Count(kLogErr, "Failed to open serial device"), 1u);
    EXPECT_TRUE(Write("dropped"));
    EXPECT_EQ(worker->bytes_written, 0u);
}

TEST_F(WorkerLifecycle, RealDeviceCarriesBytesBothWays) {
    PseudoTerminal device;
    configure(connection, "", "port=\"" + device.slave_path() + "\" virtual=\"false\"");
    worker = std::make_unique<RecordingWorker>(&connection);
    guard = std::make_unique<Guard>(worker->workloop.get_executor());
    worker->OpenSerialPort();
    ASSERT_NE(worker->port(), nullptr);
    device.Write("from device");
    ASSERT_TRUE(RunUntil([&] { return worker->Joined() == "from device"; }));
    EXPECT_TRUE(Write("to device"));
    EXPECT_EQ(device.Read(9), "to device");
    // 11 and 9 are the lengths of "from device" and "to device".
    EXPECT_EQ(worker->bytes_read, 11u);
    EXPECT_EQ(worker->bytes_written, 9u);
}

TEST_F(WorkerLifecycle, ADeviceThatGoesAwayIsLetGoAndUsedAgainWithItsSettingsWhenItComesBack) {
    // The device behind a stable link, as /dev/serial/by-id names an adapter.
    const std::string by_id = dir / "by-id";
    auto device = std::make_unique<PseudoTerminal>();
    ASSERT_EQ(symlink(device->slave_path().c_str(), by_id.c_str()), 0);
    configure(connection, "<serial baudrate=\"19200\"/>", "port=\"" + by_id + "\" virtual=\"false\"");
    worker = std::make_unique<RecordingWorker>(&connection);
    guard = std::make_unique<Guard>(worker->workloop.get_executor());
    ASSERT_EQ(worker->OpenSerialPort(), "");
    // Settings changed while it runs are the ones it gets back.
    configure(connection, "<serial baudrate=\"57600\"/>");
    // The port was opened at 19200; this applies 57600 while it runs, and the check after the
    // device returns shows the reopened port uses 57600.
    worker->UpdateSerialSettings();

    // Unplugged: its master closes, which hangs up the slave the worker reads.
    device.reset();
    // Removing the link makes every reopen attempt fail. The wait below needs at least three
    // retries while the failure is logged as an error only once.
    ASSERT_EQ(unlink(by_id.c_str()), 0);
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }));
    EXPECT_EQ(worker->closing, 1);
    EXPECT_EQ(log.Count(kLogWarning, "Serial port is gone: End of file"), 1u);
    // Accepted while the port is gone, yet none of it reaches the new device when it is read
    // later.
    EXPECT_TRUE(Write("typed at the dead device"));
    ASSERT_TRUE(RunUntil([&] { return log.Count(kLogDebug, "Opening serial port again") >= 3; }));
    EXPECT_EQ(log.Count(kLogErr, "Failed to open serial device"), 1u) << "repeats are summarised";

    device = std::make_unique<PseudoTerminal>();
    ASSERT_EQ(symlink(device->slave_path().c_str(), by_id.c_str()), 0);
    ASSERT_TRUE(RunUntil([&] { return worker->port() != nullptr; }));
    EXPECT_EQ(worker->opened, 2);
    EXPECT_EQ(log.Count(kLogNotice, "Serial port is back"), 1u);
    termios settings{};
    ASSERT_EQ(tcgetattr(device->master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B57600));
    EXPECT_TRUE(Write("fresh"));
    EXPECT_EQ(device->Read(5), "fresh");  // nothing of what came while it was away
    device->Write("hello");
    ASSERT_TRUE(RunUntil([&] { return worker->Joined() == "hello"; }));
}

TEST_F(WorkerLifecycle, VirtualPortIsRebuiltWhenTheLastApplicationCloses) {
    MakeWorker();
    OpenBoth();
    const std::string first_slave = link_target(link);
    Feed("one");
    close(application);
    application = -1;
    // Reading the master now fails with EIO: a new pseudo-terminal takes the link.
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 2; }));
    const std::string second_slave = link_target(link);
    EXPECT_FALSE(second_slave.empty());
    EXPECT_NE(second_slave, first_slave);
    // Rebuilding the virtual port is not a close: closing stays 0 while opened reaches 2 and the
    // link points at a new slave.
    EXPECT_EQ(worker->closing, 0);

    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    Feed("two");
    // Packets from before and after the rebuild both arrive, in order.
    EXPECT_EQ(worker->packets, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(Write("back"));
    EXPECT_EQ(read_exactly(application, 4), "back");
    EXPECT_EQ(log.TextAtOrBelow(kLogErr), "");
}

TEST_F(WorkerLifecycle, AVirtualPortWhoseRebuildThrowsIsMadeAnewLater) {
    MakeWorker();
    OpenBoth();
    // The next "Opening serial port" line is made to fail so the first rebuild throws. The port
    // must still be made again and read normally afterwards.
    log.FailNextLine("Opening serial port");
    close(application);
    application = -1;
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 2; }));
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    Feed("again");
    EXPECT_EQ(worker->packets, std::vector<std::string>{"again"});
}

TEST_F(WorkerLifecycle, ReopeningWhileAReadIsPendingKeepsOneReadAndEveryByteOnce) {
    MakeWorker(packets_xml(0, 0, 4, -1));  // bytes stay buffered between reads
    OpenBoth();
    close(application);
    // Two reopens in a row while the first port's read is pending; the poll below runs their stale
    // completions, which must not start a second read.
    worker->OpenSerialPort();  // replaces the port whose read is pending
    worker->OpenSerialPort();
    worker->workloop.poll();  // the stale completions run here
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    for (const char* data : {"ab", "cd", "efg", "hij"}) Feed(data);
    worker->workloop.poll();
    // Packets are four bytes: "ab"+"cd" gives "abcd" and "efg"+"hij" gives "efgh", leaving "ij"
    // buffered. bytes_read is 2+2+3+3 = 10, so a duplicate or lost read would show here.
    EXPECT_EQ(worker->packets, (std::vector<std::string>{"abcd", "efgh"}));
    EXPECT_EQ(worker->bytes_read, 10u);
    EXPECT_EQ(log.TextAtOrBelow(kLogErr), "");
}

TEST_F(WorkerLifecycle, ReadingGoesOnAfterTheNetworkSideThrows) {
    MakeWorker();
    OpenBoth();
    // Makes the network side throw on the next packet, which the read path logs as a failed read.
    worker->throw_next = 1;
    Feed("lost");
    EXPECT_EQ(log.Count(kLogErr, "Serial read failed: network side failed"), 1u);
    Feed("kept");  // a read is pending again, and the failed packet is not offered twice
    EXPECT_EQ(worker->packets, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace kovrel::test
