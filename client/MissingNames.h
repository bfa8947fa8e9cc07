#pragma once

#include <string>
#include <vector>

#include <pugixml.hpp>

namespace cli {

// What the daemon's reply to a request about named connections says of the
// names it does not know. Its words stay as they are: a single name's
// failure is its bare text, and a request of several names that found some
// succeeds with one "NAME: MESSAGE" line for each name that has a message.

// The line that reports a name the daemon does not know.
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
