#include "service/DaemonReport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/log/Log.h"
#include "engine/log/LogSinks.h"
#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

// A report longer than this is cut: it is one status and one log line.
constexpr std::size_t kLongestReport = 4096;

// The daemon's end of the pair until it has reported; -1 afterwards and
// without detach_with_report. Read by the sink on any thread.
std::atomic<int> report_fd{-1};
std::thread::id main_thread;
std::string last_error;  // main thread only

// The report is "<status>\n<reason>". The starting process may be gone (it
// was killed): then there is nobody to tell, and no SIGPIPE either.
void send_report(int status, const std::string& reason) {
    const int fd = report_fd.exchange(-1);
    if (fd < 0) return;
    const std::string message = std::to_string(status) + "\n" + reason;
    const char* data = message.data();
    std::size_t left = message.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        data += sent;
        left -= static_cast<std::size_t>(sent);
    }
    ::close(fd);
}

// The starting process: no limit of its own on the wait. The daemon's main
// thread waits on nothing without a limit before it serves, a daemon that dies
// closes its end, and a service manager bounds a forking start itself.
[[noreturn]] void wait_for_report(FileDescriptor from) {
    std::string message;
    char buffer[1024];
    for (;;) {
        const ssize_t n = from.Read(buffer, sizeof buffer);
        if (n <= 0) break;
        if (message.size() < kLongestReport) message.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t newline = message.find('\n');
    if (newline == std::string::npos) {
        std::fputs("The daemon ended before it served its control socket\n", stderr);
        std::exit(1);
    }
    const int status = std::atoi(message.c_str());
    const std::string reason = message.substr(newline + 1);
    if (status != 0 && reason.empty()) {
        // Its reason was below the log level.
        std::fprintf(stderr, "The daemon failed to start (status %d); see the system log\n", status);
    } else if (status != 0) {
        std::fprintf(stderr, "%s\n", reason.c_str());
    }
    std::exit(status);
}

// Standard streams on /dev/null: the daemon has no terminal, and a pipe the
// starting process's caller reads must see its end when that process exits.
void release_standard_streams() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

}  // namespace

int detach_with_report() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    std::fflush(nullptr);
    const pid_t first = ::fork();
    if (first < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return error;
    }
    if (first > 0) {
        ::close(ends[1]);
        int ignored;
        while (::waitpid(first, &ignored, 0) < 0 && errno == EINTR) {
        }
        wait_for_report(FileDescriptor(ends[0]));
    }

    ::close(ends[0]);
    report_fd = ends[1];
    // A session of its own, then a child that is no session leader, so that
    // no terminal it opens (a serial port) becomes its controlling terminal.
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) {
        const int error = errno;
        send_report(error, std::string("Failed to create daemon process: ") + std::strerror(error));
        ::_exit(error);
    }
    if (second > 0) ::_exit(0);

    main_thread = std::this_thread::get_id();
    // Only so that the daemon keeps no file system busy; "/" is always there.
    [[maybe_unused]] const int moved = ::chdir("/");
    release_standard_streams();
    return 0;
}

void daemon_log_sink(int level, const char* tag, const char* text) {
    syslog_sink(level, tag, text);
    if (level <= kLogErr && report_fd.load() >= 0 && std::this_thread::get_id() == main_thread)
        last_error = text;
}

void report_serving() {
    send_report(0, {});
}

void report_end(int status) {
    send_report(status, last_error);
}

}  // namespace kovrel
