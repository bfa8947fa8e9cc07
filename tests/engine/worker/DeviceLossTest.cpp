// A device that goes away is let go and used again whatever happens on the
// way: a log line that throws, a network side that throws when the device is
// back, reads held by a full network side, a packet the device had begun.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/worker/WorkerFixture.h"

namespace kovrel::test {
namespace {

class DeviceLoss : public WorkerFixture {
protected:
    // The device behind a stable link, as /dev/serial/by-id names an adapter.
    void Start(const std::string& inner = "") {
        Plug();
        configure(connection, inner, "port=\"" + by_id + "\" virtual=\"false\"");
        worker = std::make_unique<RecordingWorker>(&connection);
        guard = std::make_unique<Guard>(worker->workloop.get_executor());
        ASSERT_EQ(worker->OpenSerialPort(), "");
    }
    // A new pair behind a link made anew, as a device that is plugged in.
    void Plug() {
        device = std::make_unique<PseudoTerminal>();
        const std::string temporary = by_id + ".new";
        ASSERT_EQ(symlink(device->slave_path().c_str(), temporary.c_str()), 0);
        ASSERT_EQ(std::rename(temporary.c_str(), by_id.c_str()), 0);
    }
    // Closing the master hangs up the slave the worker holds.
    void Unplug() {
        ASSERT_EQ(unlink(by_id.c_str()), 0);
        device.reset();
    }
    void PlugAndWaitForReturn() {
        Plug();
        ASSERT_TRUE(RunUntil([&] { return worker->port() != nullptr; })) << "the device never came back";
    }
    // The device sends `data`, and the worker reads it all.
    void DeviceSends(const std::string& data) {
        const uint64_t before = worker->bytes_read;
        device->Write(data);
        ASSERT_TRUE(RunUntil([&] { return worker->bytes_read == before + data.size(); }));
    }

    const std::string by_id = dir / "by-id";
    std::unique_ptr<PseudoTerminal> device;
};

TEST_F(DeviceLoss, ALossWhoseLogLineThrowsIsRetriedAllTheSame) {
    Start();
    log.FailNextLine("Serial port is gone");
    Unplug();
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }));
    EXPECT_EQ(log.Count(kLogWarning, "Serial port is gone: End of file"), 1u);
    PlugAndWaitForReturn();
    DeviceSends("back");
    EXPECT_EQ(worker->Joined(), "back");
}

TEST_F(DeviceLoss, ADeviceWhoseReturnThrowsIsReadAndItsNextLossSeen) {
    Start();
    worker->throw_when_opened = 1;
    Unplug();
    PlugAndWaitForReturn();
    DeviceSends("read all the same");
    EXPECT_EQ(worker->Joined(), "read all the same");
    // The next attempt finishes what the throw cut short, and opens nothing new.
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 3; }));
    EXPECT_EQ(log.Count(kLogErr, "Failed to open serial port again: putting the port to use failed"), 1u);

    Unplug();
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }));
    PlugAndWaitForReturn();
    DeviceSends(" and again");
    EXPECT_EQ(worker->Joined(), "read all the same and again");
}

TEST_F(DeviceLoss, ADeviceThatHangsUpWhileItsReadsAreHeldIsLetGoAndUsedAgain) {
    Start();
    worker->HoldSerialReads(true);
    // The read under way takes this; no other starts while reads are held.
    DeviceSends("before");
    Unplug();
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }, std::chrono::seconds(10)));
    EXPECT_EQ(log.Count(kLogWarning, "Serial port is gone: Hung up; opening it again every second"), 1u);

    PlugAndWaitForReturn();
    // Still held: the returned device too is watched, and let go when it hangs up.
    Unplug();
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }, std::chrono::seconds(10)));
    PlugAndWaitForReturn();
    worker->HoldSerialReads(false);
    DeviceSends(" after");
    EXPECT_EQ(worker->Joined(), "before after");
}

TEST_F(DeviceLoss, WhatTheDeviceSentBeforeItWentIsAPacketOfItsOwn) {
    Start(packets_xml(0, 0, 0, '\n'));
    DeviceSends("old device, half a li");
    EXPECT_TRUE(worker->packets.empty());  // waits for its newline
    Unplug();
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr; }));
    EXPECT_EQ(worker->packets, std::vector<std::string>{"old device, half a li"});

    PlugAndWaitForReturn();
    DeviceSends("BOOT new device\n");
    EXPECT_EQ(worker->packets, (std::vector<std::string>{"old device, half a li", "BOOT new device\n"}));
}

TEST_F(DeviceLoss, BytesReadJustAsTheDeviceWentAreAPacketOfTheirOwn) {
    Start(packets_xml(0, 0, 0, '\n'));
    worker->HoldSerialReads(true);
    DeviceSends("held\n");  // the read under way takes this; no other starts while reads are held
    device->Write("old device, half a li");
    ASSERT_TRUE(wait_until([&] {
        int waiting = 0;
        return ioctl(worker->port()->native_handle(), FIONREAD, &waiting) == 0 && waiting == 21;
    }));
    // The hang-up check falls due meanwhile. In the next turn the reads are
    // let go and held again, so a read takes the bytes at once and its
    // completion waits behind the check, which finds the device gone.
    std::this_thread::sleep_for(Worker::kHangUpCheck * 2);
    asio::post(worker->workloop, [&] {
        worker->HoldSerialReads(false);
        worker->HoldSerialReads(true);
        Unplug();
    });
    ASSERT_TRUE(RunUntil([&] { return worker->port() == nullptr && worker->bytes_read == 26; }));
    ASSERT_TRUE(RunUntil([&] { return worker->packets.size() == 2; }));

    PlugAndWaitForReturn();
    worker->HoldSerialReads(false);
    DeviceSends("BOOT new device\n");
    EXPECT_EQ(worker->packets,
              (std::vector<std::string>{"held\n", "old device, half a li", "BOOT new device\n"}));
}

TEST_F(DeviceLoss, AVirtualPortMadeAnewWhosePuttingToUseThrowsIsFinishedLater) {
    MakeWorker();
    OpenBoth();
    worker->throw_when_opened = 1;
    // The last application closes it: it is made anew, and putting that one to use throws.
    close(application);
    application = -1;
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 2; }));
    const SerialPort* made_anew = worker->port();
    ASSERT_NE(made_anew, nullptr);
    // A retry finishes it, and opens nothing new.
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(worker->port(), made_anew);
    EXPECT_EQ(log.Count(kLogErr, "Failed to put the new virtual port to use: putting the port to use failed"), 1u);
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    Feed("still read");
    EXPECT_EQ(worker->Joined(), "still read");
}

TEST_F(DeviceLoss, FailuresOfTheLinePollAndOfOpeningAreToldOncePerReasonOverManyReturns) {
    Start();
    for (int outage = 0; outage < 3; ++outage) {
        Unplug();
        ASSERT_TRUE(
            RunUntil([&] { return log.Count(kLogDebug, "Opening serial port again") >= 2u * outage + 1; }));
        PlugAndWaitForReturn();
        // A pseudo-terminal has no modem lines: each return's read of them fails alike.
        EXPECT_EQ(worker->port()->GetLines(), std::nullopt);
    }
    EXPECT_EQ(log.Count(kLogErr, "Cannot get signal lines: (asio.system:25)"), 1u);
    EXPECT_EQ(log.Count(kLogErr, "Failed to open serial device: (asio.system:2)"), 1u);
    worker->StopWorkloop();
    EXPECT_EQ(log.Count(kLogErr, "Cannot get signal lines: Inappropriate ioctl for device: repeated 2 times"),
              1u)
        << log.TextAtOrBelow(kLogErr);
}

}  // namespace
}  // namespace kovrel::test
