#pragma once
// The daemon's options: the command line, config.ini and their defaults.
// Filled once on the main thread before any other thread starts; read-only after.

#include <cstdint>
#include <string>

#include <boost/program_options.hpp>

namespace kovrel {

extern boost::program_options::variables_map option_values;
extern std::string help_text;

extern const char* const default_config_path;
std::string default_session_path();

// The value type of the option `loglevel`: a level number 0..8.
struct loglevel {
    int value;
};

// For the options library: exactly one word, a level name.
void validate(boost::any& out, const std::vector<std::string>& words, loglevel*, int);

// The value type of the unsigned numeric options: digits only, in range. (A
// plain unsigned option would take "-5" as a huge number.)
template <typename T>
struct unsigned_number {
    T value;
};

template <typename T>
void validate(boost::any& out, const std::vector<std::string>& words, unsigned_number<T>*, int);

// How reading the options ended.
enum class OptionsOutcome {
    run,
    help,
    version,
    command_line_error,
    broken_config,
};

struct OptionsResult {
    OptionsOutcome outcome;
    std::string message;  // what to print for help and the two errors
};

// Parses argv, then config.ini (only if it exists), into option_values.
OptionsResult load_options(int argc, const char* const* argv);

bool switch_given(const char* name);

// The value of an unsigned numeric option.
std::uint64_t unsigned_option(const char* name);

std::string session_file_path();
// The release number with the build date.
std::string version_text();

// The level for a level name ("error" and "warn" too, any case), or -1.
int parse_log_level(const std::string& text);

}  // namespace kovrel
