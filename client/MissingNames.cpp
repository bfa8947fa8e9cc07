#include "client/MissingNames.h"

#include <algorithm>
#include <set>

#include "client/TerminalText.h"

namespace cli {

namespace {

const char* const kNotFound = "not found";

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string> distinct(const std::vector<std::string>& names) {
    std::vector<std::string> result;
    for (const std::string& name : names) {
        if (!contains(result, name)) result.push_back(name);
    }
    return result;
}

}  // namespace

std::string not_found_line(const std::string& name) {
    return escape_control_characters(name) + ": " + kNotFound;
}

SplitReplyText split_missing_names(const std::string& text, const std::vector<std::string>& names) {
    // Compared as printed: a daemon may echo a name's control characters and
    // stray bytes raw or written as \xNN, the way the client prints them.
    std::set<std::string> lines;
    for (const std::string& name : names) lines.insert(not_found_line(name));
    SplitReplyText split;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        const std::string bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        if (lines.count(escape_control_characters(bare)) != 0) {
            split.missing.push_back(bare);
        } else {
            split.kept += line;
        }
        start = end;
    }
    return split;
}

std::string name_failure(const std::string& text, const std::vector<std::string>& names) {
    if (names.empty()) return text;
    if (text == kNotFound) {
        std::string lines;
        for (const std::string& name : distinct(names)) lines += not_found_line(name) + "\n";
        return lines;
    }
    if (names.size() == 1 && !text.empty()) return escape_control_characters(names.front()) + ": " + text;
    return text;
}

std::vector<std::string> names_not_listed(const std::vector<pugi::xml_node>& connections,
                                          const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const std::string& name : distinct(names)) {
        const bool listed = std::any_of(connections.begin(), connections.end(), [&name](pugi::xml_node c) {
            return name == c.attribute("port").value();
        });
        if (!listed) missing.push_back(name);
    }
    return missing;
}

}  // namespace cli
