#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/serial/SerialWriteTimeout.h"
#include "engine/worker/WorkerFixture.h"

namespace kovrel::test {
namespace {

std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Bytes that show their place in the stream, so loss and reordering show.
std::string pattern(size_t from, size_t count) {
    std::string data(count, '\0');
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((from + i) * 7 % 251);
    return data;
}

class WriteToSerial : public WorkerFixture {
protected:
    void TearDown() override {
        set_serial_write_timeout_ms(kDefaultSerialWriteTimeoutMs);
        WorkerFixture::TearDown();
    }
    bool Write(const std::string& data) {
        const bool queued = worker->WriteToSerial(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        if (queued) sent += data;
        return queued;
    }
    // An application that holds the port and reads nothing: datagram-sized
    // writes until at least `queued` bytes wait in the worker's queue.
    void FillDevice(size_t queued) {
        while (worker->SerialQueueSize() < queued) ASSERT_TRUE(Write(pattern(sent.size(), 4000)));
    }
    // The application reads again: runs the loop until `count` bytes arrived.
    std::string Receive(size_t count) {
        fcntl(application, F_SETFL, fcntl(application, F_GETFL) | O_NONBLOCK);
        std::string got;
        RunUntil([&] {
            char chunk[65536];
            ssize_t n;
            while ((n = read(application, chunk, sizeof chunk)) > 0)
                got.append(chunk, static_cast<size_t>(n));
            return got.size() >= count;
        });
        return got;
    }
    std::string sent;  // everything the queue accepted, in order
};

TEST_F(WriteToSerial, DeviceThatTakesNothingHoldsNeitherTheLoopNorAnyByte) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    FillDevice(200 * 1024);
    bool ran = false;
    asio::post(worker->workloop, [&] { ran = true; });
    EXPECT_TRUE(RunUntil([&] { return ran; }));  // tasks run while the device is stalled

    // The application reads again well within the limit: everything arrives, in order.
    EXPECT_EQ(Receive(sent.size()), sent);
    EXPECT_EQ(worker->bytes_written, sent.size());
    EXPECT_EQ(worker->bytes_dropped, 0u);
    EXPECT_EQ(worker->SerialQueueSize(), 0u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 0u);
}

TEST_F(WriteToSerial, DataNotTakenInTimeIsDroppedWithOneLineWithoutBurningCpu) {
    set_serial_write_timeout_ms(300);
    MakeWorker();
    OpenBoth();
    FillDevice(40 * 1024);
    bool action_ran = false;
    worker->QueueSerialAction([&] { action_ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Write(pattern(sent.size(), 4000)));  // a later datagram of the same stall

    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu_time();
    ASSERT_TRUE(RunUntil([&] { return worker->SerialQueueSize() == 0; }));
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    EXPECT_LT(thread_cpu_time() - cpu_start,
              wall / 2 + std::chrono::milliseconds(50));  // waiting, not spinning

    EXPECT_TRUE(action_ran);  // an action behind dropped bytes still runs
    // The terminal may free room for a few more bytes after the fill, so what
    // it took is read at the end: every byte was either taken or dropped.
    const size_t taken = worker->bytes_written;
    EXPECT_EQ(worker->bytes_dropped, sent.size() - taken);
    EXPECT_EQ(log.Count(kLogErr, "Failed to write to serial port"), 1u) << log.TextAtOrBelow(kLogErr);
    EXPECT_EQ(log.Count(kLogErr, " bytes dropped: (asio.system:5) Input/output error"), 1u);

    // What the device took arrives; once it takes data again, new data flows.
    EXPECT_EQ(Receive(taken), sent.substr(0, taken));
    ASSERT_TRUE(Write("after"));
    EXPECT_EQ(Receive(5), "after");
}

TEST_F(WriteToSerial, QueueIsBoundedAndWhatDoesNotFitIsDroppedAndCounted) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    const std::string datagram = pattern(0, 4000);
    size_t refused = 0;
    while (refused < 3) {
        if (!Write(datagram)) ++refused;
    }
    EXPECT_LE(worker->SerialQueueSize(), SerialWriteQueue::kLimit);
    EXPECT_GT(worker->SerialQueueSize(), SerialWriteQueue::kLimit - datagram.size());
    EXPECT_TRUE(worker->SerialQueueOverMark());
    EXPECT_EQ(worker->bytes_dropped, 3 * datagram.size());
    EXPECT_EQ(log.Count(kLogErr, "Serial write queue full, 4000 bytes dropped"), 1u);

    EXPECT_EQ(Receive(sent.size()), sent);  // accepted data is whole and in order
    EXPECT_FALSE(worker->SerialQueueOverMark());
    EXPECT_EQ(worker->below_mark, 1);
}

TEST_F(WriteToSerial, QueuedActionRunsOnceTheBytesBeforeItAreHandedOver) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    FillDevice(100 * 1024);
    const size_t before = sent.size();
    int runs = 0;
    uint64_t handed_over = 0;
    worker->QueueSerialAction([&] {
        ++runs;
        handed_over = worker->bytes_written;
    });
    ASSERT_TRUE(Write(pattern(sent.size(), 50000)));
    worker->workloop.poll();
    EXPECT_EQ(runs, 0);

    EXPECT_EQ(Receive(sent.size()), sent);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(handed_over, before);  // nothing queued after it went first

    worker->QueueSerialAction([&] { ++runs; });  // nothing waits: at once
    EXPECT_EQ(runs, 2);
}

TEST_F(WriteToSerial, ClosingThePortDropsWhatWaitsButRunsTheActions) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    FillDevice(10 * 1024);
    bool action_ran = false;
    worker->QueueSerialAction([&] { action_ran = true; });
    const size_t waiting = worker->SerialQueueSize();
    worker->CloseSerialPort();
    EXPECT_EQ(worker->SerialQueueSize(), 0u);
    EXPECT_EQ(worker->bytes_dropped, waiting);
    EXPECT_TRUE(action_ran);
}

TEST_F(WriteToSerial, SlowDeviceThatKeepsTakingDataLosesNothing) {
    // What waits takes the device seconds, far more than the limit, but it
    // never stops taking for long (a terminal frees room some KiB at a time):
    // nothing may be dropped.
    set_serial_write_timeout_ms(1000);
    MakeWorker();
    OpenBoth();
    FillDevice(120 * 1024);
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // About 40 KB a second, until everything came or the test gives up.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (received.size() < sent.size() && std::chrono::steady_clock::now() < end) {
            char chunk[1024];
            pollfd ready{application, POLLIN, 0};
            if (poll(&ready, 1, 0) == 1) {
                const ssize_t n = read(application, chunk, sizeof chunk);
                if (n > 0) received.append(chunk, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        done = true;
    });
    RunUntil([&] { return done.load(); }, std::chrono::seconds(150));
    reader.join();
    EXPECT_EQ(worker->bytes_dropped, 0u);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes arrived";
}

TEST_F(WriteToSerial, ActionsWaitingForTheDeviceAreBounded) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    FillDevice(1);
    ASSERT_FALSE(worker->SerialQueueOverMark());
    int ran = 0;
    for (size_t i = 0; i < Worker::kSerialActionMark; ++i) worker->QueueSerialAction([&] { ++ran; });
    EXPECT_TRUE(worker->SerialQueueOverMark());  // stream peers are not read now
    for (size_t i = Worker::kSerialActionMark; i < Worker::kSerialActionLimit + 5; ++i)
        worker->QueueSerialAction([&] { ++ran; });
    EXPECT_EQ(log.Count(kLogErr, "Serial action queue full, action dropped"), 1u) << log.TextAtOrBelow(kLogErr);

    EXPECT_EQ(Receive(sent.size()), sent);
    EXPECT_EQ(ran, static_cast<int>(Worker::kSerialActionLimit));
    EXPECT_FALSE(worker->SerialQueueOverMark());
    EXPECT_EQ(worker->below_mark, 1);
}

TEST_F(WriteToSerial, QueuedBytesGoToTheRebuiltVirtualPort) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    FillDevice(50 * 1024);
    const size_t taken = worker->bytes_written;  // these go with the old terminal
    close(application);
    application = -1;
    ASSERT_TRUE(RunUntil([&] { return worker->opened == 2; }));
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    EXPECT_EQ(Receive(sent.size() - taken), sent.substr(taken));
    EXPECT_EQ(worker->bytes_dropped, 0u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 0u) << log.TextAtOrBelow(kLogErr);
}

TEST_F(WriteToSerial, PortReopenedWhileAReadIsPendingNeverBlocksTheLoop) {
    // The new port gets its read only once the stale completion has run; a
    // write before that must still find a non-blocking descriptor, or a full
    // terminal would hold the workloop (and every stop) for ever.
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();  // the application never reads: the terminal fills up
    worker->OpenSerialPort();
    ASSERT_NE(worker->port(), nullptr);
    ASSERT_NE(fcntl(worker->port()->native_handle(), F_GETFL) & O_NONBLOCK, 0);
    close(application);
    application = open_raw_terminal(link);
    ASSERT_GE(application, 0);
    FillDevice(100 * 1024);
}

TEST_F(WriteToSerial, ZeroLimitDropsWhatTheDeviceDoesNotTakeAtOnce) {
    set_serial_write_timeout_ms(0);
    MakeWorker();
    OpenBoth();
    // More than an unread terminal ever takes (some 20 KiB), however late its
    // room comes on a loaded machine: some of it must be dropped.
    FillDevice(64 * 1024);
    ASSERT_TRUE(RunUntil([&] { return worker->SerialQueueSize() == 0; }));
    EXPECT_EQ(worker->bytes_written + worker->bytes_dropped, sent.size());
    EXPECT_GT(worker->bytes_dropped, 0u);
}

TEST_F(WriteToSerial, SlowReaderGetsEverythingInOrder) {
    set_serial_write_timeout_ms(60000);
    MakeWorker();
    OpenBoth();
    for (size_t i = 0; i < 128; ++i) ASSERT_TRUE(Write(pattern(sent.size(), 4000)));
    std::string received;
    std::thread reader([&] {
        while (received.size() < sent.size()) {
            char chunk[4096];
            const ssize_t n = read(application, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_TRUE(RunUntil([&] { return worker->bytes_written == sent.size(); }));
    reader.join();
    EXPECT_EQ(received, sent);
}

TEST_F(WriteToSerial, WithoutAPortDataIsDroppedQuietlyAndCounted) {
    MakeWorker();
    EXPECT_TRUE(Write("data"));
    EXPECT_EQ(worker->bytes_written, 0u);
    EXPECT_EQ(worker->bytes_dropped, 4u);
    EXPECT_EQ(log.CountAtOrBelow(kLogErr), 0u);
}

}  // namespace
}  // namespace kovrel::test
