#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// Builders of the value-taking options of `add` and `set`. Every value option
// takes one value; a second occurrence is a usage error.

CLI::Option* add_value_option(CLI::App* app, const std::string& names, const std::string& help);

// A number option: an empty value is a usage error that names the option.
// Checks added after this one see a value that is not empty.
CLI::Option* add_number_option(CLI::App* app, const std::string& names, const std::string& help);

CLI::Option* add_milliseconds_option(CLI::App* app, const std::string& names, const std::string& help);
CLI::Option* add_seconds_option(CLI::App* app, const std::string& names, const std::string& help);
CLI::Option* add_range_with_unit(CLI::Option* option);
CLI::Option* add_peers_option(CLI::App* app, const std::string& names, const std::string& help);

// Any number of remote endpoints, each a host, a colon and a port 1..65535
// (an IPv6 address in brackets). Any other text, which the daemon would
// ignore or misread, is a usage error here.
CLI::Option* add_remotes_option(CLI::App* app, const std::string& names, const std::string& help);

// A baud rate the daemon can put on a port (0 among them: it hangs the line
// up). Any other value, an empty one included, is a usage error that names
// the rates.
CLI::Option* add_baud_rate_option(CLI::App* app, const std::string& names, const std::string& help);

// Accepts only the listed words; the help shows them joined by "|".
CLI::Option* add_choice_check(CLI::Option* option, const std::vector<std::string>& words);

// A flag that a second spelling turns off: -e also gives -E, --encrypt also
// gives --no-encrypt.
CLI::Option* add_negatable_flag(CLI::App* app, const std::string& names, const std::string& help);

// A flag that -E, --disable and --disabled turn off.
CLI::Option* add_enable_flag(CLI::App* app, const std::string& names, const std::string& help);

// The flag names with the negation of each after it, every name followed by
// a comma.
std::string negated_flag_names(const std::string& names);

// The words of a fixed table, for a choice check.
template <size_t N>
std::vector<std::string> word_list(const char* const (&words)[N]) {
    return std::vector<std::string>(std::begin(words), std::end(words));
}

}  // namespace cli
