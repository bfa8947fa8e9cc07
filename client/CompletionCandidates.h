#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// True when `text` begins with `prefix`.
bool starts_with(const std::string& text, const std::string& prefix);

// Prints the option names of `command` that complete `word`, one per line.
// True when the word began with "-" (whether or not anything matched).
bool complete_flag(const CLI::App* command, const std::string& word);

// Prints the daemon's connection names that begin with `prefix`. A daemon
// that cannot be reached or stays silent for 2 s gives no names and no error
// text: a shell must never freeze or show messages while completing.
void list_conn_ids(const std::string& prefix);

// Prints the paths that begin with `pattern`, taken literally.
void print_matching_paths(const std::string& pattern);

// For a command with sections (show, set, add): follows the section names
// among `walked` from `command` on, then prints the options or the section
// names that complete the last walked word.
void complete_sections(const CLI::App* command, const std::vector<std::string>& walked);

// The names of `app`'s own options ("-h", "--help", ...).
bool names_option_of(const CLI::App* app, const std::string& word);

}  // namespace cli
