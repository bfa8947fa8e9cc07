#pragma once

#include <pugixml.hpp>

#include "client/TableWriter.h"

namespace cli {

// Measures or prints one `list` row for a `connection` element: kind, name,
// serial summary, mode cells and state; with `statistics` its counters line and
// one line per peer follow.
void format_connection_row(pugi::xml_node connection, TableWriter& writer, bool statistics);

}  // namespace cli
