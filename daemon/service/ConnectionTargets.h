#pragma once
// The selection of a `delete`, `start`, `stop` or `export` request.

#include <string>
#include <vector>

#include <pugixml.hpp>

namespace kovrel {

struct ConnectionTargets {
    bool all = false;
    // In request order, each name once: a name given twice is acted on and
    // reported once.
    std::vector<std::string> names;
};

// `all` from the attribute; a name from the `port` of every `connection` child.
ConnectionTargets parse_connection_targets(const pugi::xml_node& element);

}  // namespace kovrel
