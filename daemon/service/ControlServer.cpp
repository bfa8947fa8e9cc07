#include "service/ControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <system_error>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "engine/log/OsError.h"
#include "engine/log/QuotedPath.h"
#include "engine/os/FileDescriptor.h"

namespace kovrel {

const char* const control_socket_path = "/var/tmp/vantor.kovrel/control";

namespace {

constexpr std::size_t kLongestSocketPath = 108;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 4096;

// True when something accepts connections on the Unix socket at `path`.
bool someone_listens(const std::string& path) {
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

ControlServer::ControlServer(asio::io_context& loop, Manager& manager, ControlLimits limits)
    : loop_(&loop), manager_(&manager), limits_(limits), acceptor_(loop), retry_(loop) {}

std::string ControlServer::PrepareSocketPath(const std::string& path) {
    if (path.size() > kLongestSocketPath) return fmt::format("Socket path {} is too long", quoted(path));
    const std::string dir = boost::filesystem::path(path).parent_path().string();
    if (dir.empty()) return fmt::format("Cannot get parent of {}", quoted(path));
    const std::string top = boost::filesystem::path(dir).parent_path().string();
    if (top.empty()) return fmt::format("Cannot get parent of {}", quoted(dir));

    struct stat status {};
    if (::stat(top.c_str(), &status) != 0)
        return fmt::format("Cannot get directory status {}, {}", quoted(top), OsError{errno});
    if (status.st_uid != 0 || (status.st_mode & S_ISVTX) == 0)
        return fmt::format("{} is not a sticky root-owned directory", quoted(top));

    // An empty leftover is made anew, so that it gets our owner and mode: it
    // holds nothing to trust. One of another owner or mode is worth a warning.
    if (::lstat(dir.c_str(), &status) == 0 && ::rmdir(dir.c_str()) == 0 &&
        (status.st_uid != ::geteuid() || (status.st_mode & 0777) != kDirectoryMode)) {
        log_message(kLogWarning, "control", "Replaced the empty directory %s of owner %d and mode 0%o",
                    quoted(dir), status.st_uid, status.st_mode & 0777);
    }
    if (::mkdir(dir.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
        return fmt::format("Cannot create directory {}: {}", quoted(dir), OsError{errno});
    // Not followed: a symbolic link planted here must not redirect where we unlink and bind.
    if (::lstat(dir.c_str(), &status) != 0)
        return fmt::format("Cannot stat {}, {}", quoted(dir), OsError{errno});
    if (status.st_uid != ::geteuid())
        return fmt::format("{} is not owned by this user ({} != {})", quoted(dir), status.st_uid,
                           ::geteuid());
    if (!S_ISDIR(status.st_mode)) return fmt::format("{} is not a directory", quoted(dir));
    if ((status.st_mode & 0777) != kDirectoryMode)
        return fmt::format("{} has permissions 0{:o}, but expected 0{:o}", quoted(dir), status.st_mode & 0777,
                           kDirectoryMode);

    // A socket left by a daemon that ended may go; one that still answers belongs to a live daemon.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && someone_listens(path))
        return fmt::format("another daemon serves {}", quoted(path));
    ::unlink(path.c_str());
    return {};
}

void ControlServer::Open(const std::string& path) {
    const asio::local::stream_protocol::endpoint endpoint(path);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(kBacklog);
    // The daemon's user and its primary group may connect; nobody else.
    if (::chmod(path.c_str(), kSocketMode) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + quoted(path));
    Log(kLogNotice, "Waiting for clients on %s", boost::filesystem::path(path));
}

void ControlServer::AcceptNext() {
    AcceptInto(std::make_shared<Client>(*loop_, *manager_, limits_, clients_));
}

void ControlServer::AcceptInto(const std::shared_ptr<Client>& client) {
    // A bare `this` is safe: the loop never runs again once the server is gone,
    // and its pending handlers are dropped with it, never called.
    acceptor_.async_accept(client->Socket(),
                           [this, client](const std::error_code& error) { OnAccept(error, client); });
}

void ControlServer::OnAccept(const std::error_code& error, const std::shared_ptr<Client>& client) {
    if (error == asio::error::operation_aborted) return;
    if (error) return OnAcceptFailed(error, client);
    Log(kLogDebug, "client connected");
    // The next accept is pending before anything of this client can fail.
    AcceptNext();
    if (*clients_ >= limits_.max_clients) return Refuse(*client);
    if (refused_ > 0) {
        Log(kLogNotice, "Accepting clients again, %d refused meanwhile", refused_);
        refused_ = 0;
    }
    client->Start();
}

void ControlServer::Refuse(Client& client) {
    // One line per burst: a crowd of clients must not flood the log.
    if (refused_++ == 0) Log(kLogWarning, "Too many clients (%d connected), refusing new ones", *clients_);
    client.Drop();
}

void ControlServer::OnAcceptFailed(const std::error_code& error, const std::shared_ptr<Client>& client) {
    ++unreported_failures_;
    const auto now = std::chrono::steady_clock::now();
    if (!failure_reported_ || now - last_failure_report_ >= limits_.accept_report_interval) {
        if (unreported_failures_ == 1)
            CheckError(error, "Failed to accept a client");
        else
            Log(kLogErr, "Failed to accept a client %d times since the last report, last: (%s) %s",
                unreported_failures_, error, error.message());
        unreported_failures_ = 0;
        failure_reported_ = true;
        last_failure_report_ = now;
    }
    // The waiting connection stays queued, so an accept at once would fail at
    // once again. The unused client is kept for the next try.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this, client](const std::error_code& waited) {
        if (!waited) AcceptInto(client);
    });
}

void ControlServer::Close() {
    std::error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
}

}  // namespace kovrel
