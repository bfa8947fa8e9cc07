#include "client/options/OptionAdders.h"

#include <cctype>

#include "client/AccessRule.h"

namespace cli {

CLI::Option* add_value_option(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_option(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_milliseconds_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_value_option(app, names, help)->type_name("milliseconds");
}

CLI::Option* add_seconds_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_range_with_unit(add_value_option(app, names, help));
}

CLI::Option* add_range_with_unit(CLI::Option* option) {
    return option->check(CLI::Range(1, 32767).description(""))->type_name("seconds");
}

CLI::Option* add_peers_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_choice_check(add_value_option(app, names, help), word_list(kAccessRuleNames));
}

CLI::Option* add_choice_check(CLI::Option* option, const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : "|") + word;
    }
    return option->check(CLI::IsMember(words).description(""))->type_name(joined);
}

CLI::Option* add_negatable_flag(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_flag(negated_flag_names(names), help);
}

CLI::Option* add_enable_flag(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_flag(names + ",!-E,!--disable,!--disabled", help);
}

std::string negated_flag_names(const std::string& names) {
    std::string result;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find(',', start);
        if (end == std::string::npos) {
            end = names.size();
        }
        const std::string name = names.substr(start, end - start);
        if (!name.empty()) {
            result += name + ",";
            if (name.size() == 2) {
                result += "!-";
                result += static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
            } else {
                result += "!--no-" + name.substr(2);
            }
            result += ",";
        }
        start = end + 1;
    }
    return result;
}

}  // namespace cli
