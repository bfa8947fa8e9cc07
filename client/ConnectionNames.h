#pragma once

#include <functional>
#include <string>

#include <pugixml.hpp>

namespace cli {

// Accepts or rejects a connection name.
using NameFilter = std::function<bool(const std::string&)>;

// Asks the daemon for its connection names and prints each accepted one on a
// line of its own; an empty filter accepts every name.
void print_connection_names(const NameFilter& filter);

// Prints the accepted names of a `list` reply element; any other element ends
// the run as an unexpected reply.
void print_listed_names(pugi::xml_node element, const NameFilter& filter);

}  // namespace cli
