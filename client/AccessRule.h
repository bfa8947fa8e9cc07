#pragma once

#include <optional>

#include <pugixml.hpp>

namespace cli {

// Access rules of a mode, by index: none, first, last, latest, all.
extern const char* const kAccessRuleNames[5];

// Index of the attribute's rule; nothing when it is absent, empty or no rule.
std::optional<unsigned> parse_access_rule(pugi::xml_attribute attribute);

}  // namespace cli
