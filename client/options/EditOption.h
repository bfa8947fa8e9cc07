#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/options/OptionAdders.h"

namespace cli::options {

// Form of the connection sections used by `add` and `set`: options take
// values, checked as they are parsed and converted when the request is built.
struct EditOption {
    static constexpr bool kTakesValues = true;

    static CLI::Option* Value(CLI::App* app, const std::string& names, const std::string& help) {
        return add_value_option(app, names, help);
    }

    static CLI::Option* Remotes(CLI::App* app, const std::string& names, const std::string& help) {
        return add_remotes_option(app, names, help);
    }

    static CLI::Option* BaudRate(CLI::App* app, const std::string& names, const std::string& help) {
        return add_baud_rate_option(app, names, help);
    }

    // A number of no fixed range, shown in the help as type_name.
    static CLI::Option* Number(CLI::App* app, const std::string& names, const std::string& help,
                               const char* type_name) {
        return add_number_option(app, names, help)->type_name(type_name);
    }

    // A number within [min, max]; a null type name leaves the default.
    static CLI::Option* Ranged(CLI::App* app, const std::string& names, const std::string& help, int min,
                               int max, const char* type_name) {
        CLI::Option* option =
            add_number_option(app, names, help)->check(CLI::Range(min, max).description(""));
        return type_name != nullptr ? option->type_name(type_name) : option;
    }

    static CLI::Option* Choice(CLI::App* app, const std::string& names, const std::string& help,
                               const std::vector<std::string>& words) {
        return add_choice_check(Value(app, names, help), words);
    }

    static CLI::Option* Milliseconds(CLI::App* app, const std::string& names, const std::string& help) {
        return add_milliseconds_option(app, names, help);
    }

    static CLI::Option* Seconds(CLI::App* app, const std::string& names, const std::string& help) {
        return add_seconds_option(app, names, help);
    }

    static CLI::Option* Peers(CLI::App* app, const std::string& names, const std::string& help) {
        return add_peers_option(app, names, help);
    }

    static CLI::Option* Negatable(CLI::App* app, const std::string& names, const std::string& help) {
        return add_negatable_flag(app, names, help);
    }

    static CLI::Option* Enable(CLI::App* app, const std::string& names, const std::string& help) {
        return add_enable_flag(app, names, help);
    }
};

}  // namespace cli::options
