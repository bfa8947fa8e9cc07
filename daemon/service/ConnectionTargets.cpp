/*
 * Reads the `all` flag and each `connection` child's `port` name, dropping repeated names so the
 * first occurrence keeps its place; a child without `port` gives an empty name.
 */
#include "service/ConnectionTargets.h"

#include <unordered_set>

namespace kovrel {

ConnectionTargets parse_connection_targets(const pugi::xml_node& element) {
    ConnectionTargets targets;
    targets.all = element.attribute("all").as_bool();
    std::unordered_set<std::string> seen;
    for (const pugi::xml_node& child : element.children("connection")) {
        std::string name = child.attribute("port").value();
        if (seen.insert(name).second) targets.names.push_back(std::move(name));
    }
    return targets;
}

}  // namespace kovrel
