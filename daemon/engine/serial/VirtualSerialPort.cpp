#include "engine/serial/VirtualSerialPort.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "engine/log/QuotedPath.h"
#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

constexpr const char* kGroup = "dialout";

// The group's id, or false when the system has no such group.
bool find_group(const char* name, gid_t& gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return false;
    gid = found->gr_gid;
    return true;
}

std::string read_link(const std::string& path) {
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return {};
    return std::string(target.data(), static_cast<size_t>(n));
}

}  // namespace

VirtualSerialPort::~VirtualSerialPort() {
    // Something else may stand at the path by now; only our own link goes.
    if (!slave_.empty() && read_link(path) == slave_) ::unlink(path.c_str());
}

bool VirtualSerialPort::OpenDescriptor() {
    return !CheckStep(MakeTerminal(), "Failed to create virtual port");
}

bool VirtualSerialPort::Publish() {
    const std::error_code error = PublishLink(terminal_);
    if (error) {
        std::error_code ignored;
        close(ignored);
        return !CheckStep(error, "Failed to create virtual port");
    }
    slave_ = terminal_;
    return true;
}

std::error_code VirtualSerialPort::MakeTerminal() {
    // Owned here until the asio base adopts it.
    FileDescriptor master(posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0) return ReportErrno("Failed to create virtual port");
    // Non-blocking from the start, as a real device is: a write may come
    // before the first read has made the event library switch it over.
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return ReportErrno("Failed to create virtual port");

    std::array<char, 512> name{};
    const int name_error = ptsname_r(master.get(), name.data(), name.size());
    if (name_error != 0) return ReportError(name_error, "Failed to get virtual port slave");
    const std::string slave(name.data());
    Log(kLogDebug, "Virtual port slave is %s", slave);

    if (grantpt(master.get()) != 0) return ReportErrno("Cannot grant access to virtual port");
    struct stat status {};
    if (::stat(slave.c_str(), &status) != 0) return ReportErrno("Cannot get status of virtual port");
    gid_t group_id = 0;
    if (!find_group(kGroup, group_id)) {
        if (!quiet()) Log(kLogNotice, "Virtual port group owner is left default");
    } else if (::chown(slave.c_str(), static_cast<uid_t>(-1), group_id) != 0) {
        return ReportErrno("Failed to change the group of virtual port file");
    }
    if (::chmod(slave.c_str(), (status.st_mode & 07777) | S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP) != 0)
        return ReportErrno("Cannot change access mode of virtual port");
    if (unlockpt(master.get()) != 0) return ReportErrno("Cannot unlock virtual port");

    termios settings{};
    if (tcgetattr(master.get(), &settings) != 0) return ReportErrno("Cannot get virtual port attributes");
    cfmakeraw(&settings);
    tcsetattr(master.get(), TCSANOW, &settings);

    std::error_code error;
    assign(master.get(), error);
    if (error) return ReportError(error.value(), "Cannot attach virtual port");
    master.release();
    // The link comes last (Publish), so a failure before it leaves the path untouched.
    terminal_ = slave;
    return {};
}

std::error_code VirtualSerialPort::PublishLink(const std::string& slave) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT || ::symlink(slave.c_str(), path.c_str()) != 0)
            return ReportErrno("Failed to create symlink to virtual port file");
        return {};
    }
    if (!S_ISLNK(existing.st_mode)) {
        const std::string message = "Refusing to replace " + quoted(path) + ", which is not a symbolic link";
        const std::error_code error = ReportError(EEXIST, message.c_str());
        // The reason says it all: "File exists" would only puzzle.
        failure_ = message;
        return error;
    }
    return ReplaceLink(slave);
}

std::error_code VirtualSerialPort::ReplaceLink(const std::string& slave) {
    // A new link beside the old one, renamed over it: the path never goes
    // missing and a failure leaves the old link in place.
    static std::atomic<unsigned> counter{0};
    const boost::filesystem::path target(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto temporary =
            target.parent_path() / ("." + target.filename().string() + ".kovrel-" + std::to_string(getpid()) +
                                    "-" + std::to_string(counter.fetch_add(1)));
        if (::symlink(slave.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return ReportErrno("Failed to replace symlink to virtual port file");
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return ReportError(error, "Failed to replace symlink to virtual port file");
        }
        return {};
    }
    return ReportError(EEXIST, "Failed to replace symlink to virtual port file");
}

}  // namespace kovrel
