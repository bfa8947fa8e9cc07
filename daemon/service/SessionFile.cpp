#include "service/SessionFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <boost/filesystem.hpp>
#include <pugixml.hpp>

#include "engine/log/Log.h"
#include "engine/log/OsError.h"
#include "engine/os/FileDescriptor.h"
#include "service/AtomicFile.h"
#include "service/Manager.h"
#include "service/XmlEnvelope.h"

namespace kovrel {
namespace fs = boost::filesystem;
namespace {

const char* const kTag = "manager";

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

void report_obstacle(const fs::path& path, const std::string& kind) {
    log_message(kLogErr, kTag, "Session file %s is %s: it is neither loaded nor saved", path, kind);
}

// Reads the whole file into `text`; 0 or the errno of the failure. The open
// does not block (a FIFO put there meanwhile must not hang the start) and the
// descriptor is checked again, since the path may have changed since the check.
int read_regular_file(const fs::path& path, std::string& text, std::string& obstacle) {
    FileDescriptor file = FileDescriptor::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return errno;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) {
        obstacle = kind_of(status.st_mode);
        return 0;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = file.Read(buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0) return 0;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Keeps what the user had out of the way of the next save.
void move_aside(const fs::path& path) {
    const fs::path broken(path.string() + ".broken");
    if (std::rename(path.c_str(), broken.c_str()) == 0) {
        log_message(kLogWarning, kTag, "Session file %s moved to %s", path, broken);
    } else {
        log_message(kLogErr, kTag, "Failed to move session file %s to %s: %s", path, broken, OsError{errno});
    }
}

// The `connection` elements at the head of the list: the first other node ends them.
std::vector<pugi::xml_node> leading_connections(const pugi::xml_node& list) {
    std::vector<pugi::xml_node> elements;
    for (const pugi::xml_node& child : list.children()) {
        const auto element = as_connection_element(child);
        if (!element) break;
        elements.push_back(*element);
    }
    return elements;
}

}  // namespace

bool session_path_blocked(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return false;
    report_obstacle(path, kind_of(status.st_mode));
    return true;
}

void load_session(Manager& manager, const std::string& path_text) {
    const fs::path path(path_text);
    for (const std::string& removed : remove_leftover_temporaries(path_text))
        log_message(kLogNotice, kTag, "Removed %s, left by an interrupted save", fs::path(removed));

    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_not_found) {
        log_message(kLogWarning, kTag, "Session file %s not found", path);
        return;
    }
    if (error) {
        log_message(kLogErr, kTag, "Cannot read session file %s: %s", path, error.message());
        return;
    }
    // Checked before the open: opening a device may already do something to it.
    if (session_path_blocked(path_text)) return;

    log_message(kLogNotice, kTag, "Loading saved session from %s", path);
    std::string text;
    std::string obstacle;
    if (const int read_error = read_regular_file(path, text, obstacle)) {
        // Unreadable is not broken: leave the file where it is.
        log_message(kLogErr, kTag, "Failed to parse session file %s: %s", path, OsError{read_error});
        return;
    }
    if (!obstacle.empty()) {
        report_obstacle(path, obstacle);
        return;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) {
        log_message(kLogErr, kTag, "Failed to parse session file %s: %s", path, parsed.description());
        move_aside(path);
        return;
    }
    const auto list = unwrap_envelope(document);
    if (!list || std::string(list->name()) != "list") {
        log_message(kLogErr, kTag, "Failed to parse session file %s", path);
        move_aside(path);
        return;
    }

    for (const pugi::xml_node& element : leading_connections(*list)) {
        const std::string port = element.attribute("port").value();
        log_message(kLogInfo, kTag, "Loading configuration for %s", port);
        // No save while loading: the file already says all this, and a kill
        // now must not lose the connections that follow.
        const OperationResult result = manager.CreateConnection(element, false);
        if (!result.ok) {
            log_message(kLogWarning, kTag, "Failed to load session for %s: %s", port, result.message);
        } else if (element.attribute("started").as_bool()) {
            const OperationResult started = manager.StartSaved(port);
            if (!started.ok) {
                log_message(kLogErr, kTag,
                            "Failed to start connection %s: %s (kept as started for the next start)", port,
                            started.message);
            }
        }
    }
    log_message(kLogNotice, kTag, "File with saved connections loaded");
}

}  // namespace kovrel
