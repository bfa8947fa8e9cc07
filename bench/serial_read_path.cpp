// The serial-to-network path: a virtual port read by a worker and cut into
// packets, fed by an application writing to the link. Reports bytes per
// second and heap allocations per read (zero in the steady state).

#include <sys/ioctl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "engine/connection/UdpConnection.h"
#include "engine/worker/Worker.h"

// Counting replacements of the global allocation functions; GCC cannot tell
// that the malloc/free pairs below match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kovrel {
namespace {

class CountingWorker final : public Worker {
public:
    using Worker::OpenSerialPort;
    using Worker::Worker;
    void DescribeStatus(pugi::xml_node) override {}
    uint64_t packet_bytes = 0;

protected:
    void Start() override {}
    void Stop() override {}
    void WriteFromSerial(const uint8_t*, size_t length) override { packet_bytes += length; }
};

void serial_read_path(benchmark::State& state, const char* packets) {
    char dir_template[] = "/tmp/kovrel-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string link = dir + "/ttyV0";
    UdpConnection connection;
    pugi::xml_document document;
    const std::string xml = "<connection port=\"" + link + "\" virtual=\"true\">" + packets +
                            "<udp><local port=\"0\"/></udp></connection>";
    document.load_string(xml.c_str());
    connection.Configure(document.document_element());
    CountingWorker worker(&connection);
    worker.OpenSerialPort();
    const int application = open(link.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(application, &raw);
    cfmakeraw(&raw);
    tcsetattr(application, TCSANOW, &raw);

    std::string chunk(Worker::kSerialReadSize, 'a');
    for (size_t i = 99; i < chunk.size(); i += 100) chunk[i] = '\n';
    uint64_t reads = 0;
    uint64_t allocations_at_start = 0;
    for (auto _ : state) {
        if (reads == 16) allocations_at_start = allocations.load();  // after the buffer has grown
        const uint64_t target = worker.bytes_read + chunk.size();
        if (write(application, chunk.data(), chunk.size()) < 0) state.SkipWithError("write failed");
        while (worker.bytes_read < target) worker.workloop.run_one();
        ++reads;
    }
    state.SetBytesProcessed(static_cast<int64_t>(worker.bytes_read.load()));
    if (reads > 16)
        state.counters["allocs_per_read"] =
            static_cast<double>(allocations.load() - allocations_at_start) / static_cast<double>(reads - 16);
    close(application);
    unlink(link.c_str());
    rmdir(dir.c_str());
}

BENCHMARK_CAPTURE(serial_read_path, whole_reads, "");
BENCHMARK_CAPTURE(serial_read_path, delimiter, "<packets char=\"10\"/>");
BENCHMARK_CAPTURE(serial_read_path, blocks_of_64, "<packets bytes=\"64\"/>");

}  // namespace
}  // namespace kovrel

BENCHMARK_MAIN();
