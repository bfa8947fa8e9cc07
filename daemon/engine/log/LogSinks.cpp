#include "engine/log/LogSinks.h"

#include <sys/time.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "engine/log/Log.h"

namespace kovrel {
namespace {

// Level 8 has no syslog priority of its own.
int syslog_priority(int level) {
    return level == kLogVerbose ? kLogDebug : level;
}

std::mutex console_mutex;
std::mutex systemd_mutex;

}  // namespace

const char* escape_log_text(const char* text, std::string& storage) {
    const char* p = text;
    while (*p != '\0' && (static_cast<unsigned char>(*p) >= 0x20 || *p == '\t')) ++p;
    if (*p == '\0') return text;

    storage.assign(text, p);
    for (; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 || c == '\t') {
            storage += static_cast<char>(c);
        } else if (c == '\n') {
            storage += "\\n";
        } else if (c == '\r') {
            storage += "\\r";
        } else {
            static const char digits[] = "0123456789abcdef";
            storage += "\\x";
            storage += digits[c >> 4];
            storage += digits[c & 0xf];
        }
    }
    return storage.c_str();
}

void syslog_sink(int level, const char* tag, const char* text) {
    static std::once_flag opened;
    std::call_once(opened, [] {
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        std::atexit(closelog);
    });
    syslog(LOG_USER | syslog_priority(level), "%s\t%s", tag, text);
}

void console_sink(int level, const char* tag, const char* text) {
    std::string tag_storage;
    std::string text_storage;
    tag = escape_log_text(tag, tag_storage);
    text = escape_log_text(text, text_storage);

    std::lock_guard<std::mutex> lock(console_mutex);
    char name[16];
    std::snprintf(name, sizeof name, "<%s>", log_level_name(level));
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::printf("%02d%02d%02d.%03d %-9s %s\t%s\n", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000), name, tag, text);
    // Standard output may be a file or a pipe, which stdio would fill by whole blocks.
    std::fflush(stdout);
}

void systemd_sink(int level, const char* tag, const char* text) {
    std::string tag_storage;
    std::string text_storage;
    tag = escape_log_text(tag, tag_storage);
    text = escape_log_text(text, text_storage);

    std::lock_guard<std::mutex> lock(systemd_mutex);
    std::printf("<%d>%s: %s\n", syslog_priority(level), tag, text);
    std::fflush(stdout);
}

}  // namespace kovrel
