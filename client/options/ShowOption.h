/*
 * Declares the option builders for `show`, where each connection setting becomes a flag that asks
 * for that property instead of taking a new value for it. Every builder, whatever extra arguments
 * it receives (a unit, a range, a word list), ends in Value, so each option this form builds is a
 * plain flag. kTakesValues is false to say that options of this form carry no value.
 */
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli::options {

// Form of the connection sections used by `show`: every option is a flag that
// selects a property to print, and it refuses a value.
struct ShowOption {
    static constexpr bool kTakesValues = false;

    static CLI::Option* Value(CLI::App* app, const std::string& names, const std::string& help) {
        // With flag override disabled, CLI11 treats "--name=value" as a parse error, so the flag
        // cannot be given a value.
        return app->add_flag(names, help)->disable_flag_override();
    }

    static CLI::Option* Remotes(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    static CLI::Option* BaudRate(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    // The unit text is ignored: a flag shows no unit.
    static CLI::Option* Number(CLI::App* app, const std::string& names, const std::string& help,
                               const char*) {
        return Value(app, names, help);
    }

    // The bounds and the unit are ignored, so no range check is attached to the flag.
    static CLI::Option* Ranged(CLI::App* app, const std::string& names, const std::string& help, int, int,
                               const char*) {
        return Value(app, names, help);
    }

    // The word list is ignored, so the help shows no choices and nothing is checked.
    static CLI::Option* Choice(CLI::App* app, const std::string& names, const std::string& help,
                               const std::vector<std::string>&) {
        return Value(app, names, help);
    }

    static CLI::Option* Milliseconds(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    static CLI::Option* Seconds(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    static CLI::Option* Peers(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    // No negating spelling is registered here: a name like --no-encrypt is not added.
    static CLI::Option* Negatable(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }

    // Only the given names are added; -E, --disable and --disabled are not added here.
    static CLI::Option* Enable(CLI::App* app, const std::string& names, const std::string& help) {
        return Value(app, names, help);
    }
};

}  // namespace cli::options
