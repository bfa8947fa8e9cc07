#include "service/DescriptorHeadroom.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "engine/log/Log.h"
#include "engine/log/OsError.h"

namespace kovrel {
namespace {

// The kernel's ceiling for a limit of open files: "unlimited" is refused.
rlim_t largest_allowed_limit() {
    unsigned long long value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
        if (std::fscanf(file, "%llu", &value) != 1) value = 0;
        std::fclose(file);
    }
    return value != 0 ? static_cast<rlim_t>(value) : 1024 * 1024;
}

// Descriptors open now; -1 when they cannot be counted for a cause other than
// a shortage, 0 with `exhausted` set when not even the count finds one.
long open_descriptors(bool& exhausted) {
    exhausted = false;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        exhausted = errno == EMFILE || errno == ENFILE;
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own
}

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log_message(kLogWarning, "init", "Cannot read the limit of open files: %s", OsError{errno});
        return;
    }
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? largest_allowed_limit() : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            log_message(kLogWarning, "init", "Cannot raise the limit of open files from %d to %d: %s",
                        static_cast<unsigned long long>(before), static_cast<unsigned long long>(wanted),
                        OsError{errno});
            return;
        }
        log_message(kLogInfo, "init", "Limit of open files raised from %d to %d",
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(wanted));
        return;
    }
    log_message(kLogInfo, "init", "Limit of open files is %d",
                static_cast<unsigned long long>(limit.rlim_cur));
}

std::string descriptor_shortage(std::size_t reserve) {
    bool exhausted = false;
    const long open = open_descriptors(exhausted);
    if (exhausted) return fmt::format("cannot start: {}", OsError{EMFILE});
    rlimit limit{};
    if (open < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const auto used = static_cast<rlim_t>(open);
    if (used + reserve < limit.rlim_cur) return {};
    return fmt::format("cannot start: {}: {} of {} descriptors in use, {} kept for the service",
                       OsError{EMFILE}, used, static_cast<unsigned long long>(limit.rlim_cur), reserve);
}

}  // namespace kovrel
