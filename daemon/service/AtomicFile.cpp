#include "service/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "engine/os/FileDescriptor.h"

namespace kovrel {
namespace {

// Temporary files are named `path` + this + six characters from mkstemp.
const char* const kTemporaryInfix = ".tmp-";
constexpr std::size_t kRandomLength = 6;

std::string directory_of(const std::string& path) {
    std::string directory = boost::filesystem::path(path).parent_path().string();
    return directory.empty() ? "." : directory;
}

// Writes and syncs the temporary file; errno of the first failure, or 0.
int fill_temporary(FileDescriptor& file, const std::string& content, mode_t mode) {
    if (::fchmod(file.get(), mode) != 0) return errno;
    if (const int error = file.WriteAll(content.data(), content.size())) return error;
    if (const int error = file.Sync()) return error;
    return file.Close();
}

bool is_temporary_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kRandomLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

int write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string name = path + kTemporaryInfix + std::string(kRandomLength, 'X');
    // mkstemp makes the file with mode 0600 and never follows an existing name.
    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) return errno;

    int error = fill_temporary(file, content, mode);
    if (error == 0 && ::rename(name.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(name.c_str());
        return error;
    }

    // The rename itself must survive a power loss too.
    FileDescriptor folder = FileDescriptor::Open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder) return errno;
    return folder.Sync();
}

std::vector<std::string> remove_leftover_temporaries(const std::string& path) {
    std::vector<std::string> removed;
    const std::string directory = directory_of(path);
    const std::string prefix = boost::filesystem::path(path).filename().string() + kTemporaryInfix;
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(directory.c_str()), ::closedir);
    if (!folder) return removed;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (!is_temporary_name(name, prefix)) continue;
        // Only regular files: whatever else bears such a name is not ours.
        struct stat status {};
        if (::fstatat(dirfd(folder.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        if (::unlinkat(dirfd(folder.get()), name.c_str(), 0) == 0) removed.push_back(directory + "/" + name);
    }
    return removed;
}

}  // namespace kovrel
