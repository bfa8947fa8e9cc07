#include "engine/log/QuotedPath.h"

#include <sstream>

#include <boost/filesystem/path.hpp>

namespace kovrel {

std::string quoted(const std::string& path) {
    std::ostringstream out;
    out << boost::filesystem::path(path);
    return out.str();
}

}  // namespace kovrel
