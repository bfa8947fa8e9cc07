#include "service/ControlPathGuard.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include "engine/log/QuotedPath.h"

namespace kovrel {
namespace {

namespace fs = boost::filesystem;

// Without "." and ".." steps, doubled separators or a trailing "/".
fs::path normal(const fs::path& path) {
    fs::path result = path.lexically_normal();
    while (result.filename() == "." && result.has_parent_path()) result = result.parent_path();
    return result;
}

// The path as the kernel reaches it: its folders with their links followed.
// The last step stays as written, since a virtual port replaces a link there
// rather than following it.
fs::path followed(const fs::path& path) {
    const fs::path last = path.filename();
    const bool step = last.empty() || last == "." || last == "..";
    boost::system::error_code error;
    fs::path result = fs::weakly_canonical(step ? path : path.parent_path(), error);
    if (error) return normal(path);
    return normal(step ? result : result / last);
}

bool within(const fs::path& path, const fs::path& folder) {
    auto step = path.begin();
    for (const fs::path& part : folder) {
        if (step == path.end() || *step != part) return false;
        ++step;
    }
    return true;
}

// Linux reads a run of slashes as one, even a leading "//" that boost takes
// for a network root name.
std::string single_slashes(const std::string& name) {
    std::string result;
    for (const char c : name) {
        if (c != '/' || result.empty() || result.back() != '/') result += c;
    }
    return result;
}

}  // namespace

std::string control_path_refusal(const std::string& name, const std::string& socket_path) {
    if (name.empty()) return {};
    fs::path written(single_slashes(name));
    if (written.is_relative()) {
        boost::system::error_code error;
        const fs::path here = fs::current_path(error);
        if (!error) written = here / written;
    }
    const fs::path folder = normal(fs::path(socket_path).parent_path());
    const fs::path folder_followed = followed(folder);
    for (const fs::path& form : {normal(written), followed(written)}) {
        if (within(form, folder) || within(form, folder_followed))
            return fmt::format("Refusing {}: it lies in the control socket's folder {}", quoted(name),
                               quoted(folder.string()));
    }
    return {};
}

}  // namespace kovrel
