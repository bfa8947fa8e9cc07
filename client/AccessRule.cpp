#include "client/AccessRule.h"

#include <cstring>

namespace cli {

const char* const kAccessRuleNames[5] = {"none", "first", "last", "latest", "all"};

std::optional<unsigned> parse_access_rule(pugi::xml_attribute attribute) {
    for (unsigned i = 0; i < 5; ++i) {
        if (std::strcmp(attribute.value(), kAccessRuleNames[i]) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace cli
