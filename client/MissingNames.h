#pragma once

#include <string>
#include <vector>

#include <pugixml.hpp>

namespace cli {

// How a request about named connections (`start`, `stop`, `delete`,
// `export`) reports the names the daemon does not know: one "NAME: not
// found" line each on standard error, after the rest of the reply, and the
// run fails with status 1 even when the daemon acted on the other names.
// A single name's other failure is prefixed with that name.

// The line that reports a name the daemon does not know, the name escaped
// as the client prints reply texts so that it cannot break the line.
std::string not_found_line(const std::string& name);

struct SplitReplyText {
    std::string kept;                  // the text without the lines below
    std::vector<std::string> missing;  // the not-found lines, in the reply's order
};

// Takes the lines that report one of the names as unknown out of a success text.
SplitReplyText split_missing_names(const std::string& text, const std::vector<std::string>& names);

// A failure's text with every line naming its connection: the bare "not
// found" of a request that found none of the names becomes one line per
// name, and a single name's other failure is prefixed with that name.
std::string name_failure(const std::string& text, const std::vector<std::string>& names);

// The names, each once and in the given order, that no `connection`
// element of the list carries as its port.
std::vector<std::string> names_not_listed(const std::vector<pugi::xml_node>& connections,
                                          const std::vector<std::string>& names);

}  // namespace cli
