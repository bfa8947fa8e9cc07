#include "service/DescriptorHeadroom.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "engine/log/Log.h"
#include "engine/log/OsError.h"
#include "engine/os/OpenDescriptors.h"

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
    const std::optional<std::size_t> open = open_descriptor_count();
    if (!open) {
        if (errno == EMFILE || errno == ENFILE) return fmt::format("cannot start: {}", OsError{EMFILE});
        return {};
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const auto used = static_cast<rlim_t>(*open);
    if (used + reserve < limit.rlim_cur) return {};
    return fmt::format("cannot start: {}: {} of {} descriptors in use, {} kept for the service",
                       OsError{EMFILE}, used, static_cast<unsigned long long>(limit.rlim_cur), reserve);
}

}  // namespace kovrel
