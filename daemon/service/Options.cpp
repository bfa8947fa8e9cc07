#include "service/Options.h"

#include <charconv>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "engine/log/Log.h"
#include "engine/log/QuotedPath.h"
#include "kovrel/Version.h"

namespace kovrel {
namespace po = boost::program_options;

po::variables_map option_values;
std::string help_text;

const char* const default_config_path = "/etc/Vantorhaus/kovrel/config.ini";

std::string default_session_path() {
    return (boost::filesystem::path("/var/lib/Vantorhaus/kovrel") / "session.xml").string();
}

namespace {

std::string loglevel_description() {
    // Blanks between the names: the help wraps lines only at blanks and cuts
    // a longer word wherever the line ends.
    std::string text = "Set specific loglevel. Possible values are: ";
    for (int level = kLogEmerg; level <= kLogDebug; ++level) {
        if (level != kLogEmerg) text += ", ";
        text += log_level_names[level];
    }
    return text;
}

template <typename T>
po::typed_value<unsigned_number<T>>* unsigned_value(T default_value) {
    return po::value<unsigned_number<T>>()->default_value(unsigned_number<T>{default_value},
                                                          std::to_string(default_value));
}

// Switches are booleans, so that "process=false" in the file leaves them off.
void add_switch(po::options_description& group, const char* names, const char* description) {
    group.add_options()(names, po::bool_switch(), description);
}

struct OptionGroups {
    po::options_description visible{"kovreld", 80, 40};
    po::options_description hidden;
    po::options_description config_file;

    OptionGroups() {
        add_switch(visible, "process,p", "Do not daemonize (run as usual process)");
        visible.add_options()("loglevel,l",
                              po::value<loglevel>()->default_value(loglevel{kLogNotice}, "notice"),
                              loglevel_description().c_str());
        add_switch(visible, "systemd-log,L", "Enable logging mode compatible with systemd");
        visible.add_options()(
            "group", po::value<std::string>()->default_value(""),
            "Run daemon with specified primary group. By default, the primary group is the one "
            "set by password database of the user starting daemon");

        hidden.add_options()("rsa-cache-size", unsigned_value<std::uint64_t>(6),
                             "Number of RSA keys to keep")(
            "read-timeout", unsigned_value<std::uint32_t>(3000), "Serial port read timeout")(
            "read-buffer-size", unsigned_value<std::uint32_t>(4000), "Serial port read buffer size")(
            "session",
            po::value<std::string>()->default_value(default_session_path(), quoted(default_session_path())),
            "Session file");

        config_file.add(visible).add(hidden);

        visible.add_options()(
            "config",
            po::value<std::string>()->default_value(default_config_path, quoted(default_config_path)),
            "Config file");
        add_switch(visible, "help", "Display this help message");
        add_switch(visible, "version", "Display daemon version and quit");
    }
};

}  // namespace

void validate(boost::any& out, const std::vector<std::string>& words, loglevel*, int) {
    po::validators::check_first_occurrence(out);
    const std::string& word = po::validators::get_single_string(words);
    const int level = parse_log_level(word);
    if (level < 0) throw po::invalid_option_value(word);
    out = boost::any(loglevel{level});
}

template <typename T>
void validate(boost::any& out, const std::vector<std::string>& words, unsigned_number<T>*, int) {
    po::validators::check_first_occurrence(out);
    const std::string& word = po::validators::get_single_string(words);
    T value{};
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc() || stop != end) throw po::invalid_option_value(word);
    out = boost::any(unsigned_number<T>{value});
}

template void validate<std::uint32_t>(boost::any&, const std::vector<std::string>&,
                                      unsigned_number<std::uint32_t>*, int);
template void validate<std::uint64_t>(boost::any&, const std::vector<std::string>&,
                                      unsigned_number<std::uint64_t>*, int);

std::uint64_t unsigned_option(const char* name) {
    const boost::any& value = option_values[name].value();
    if (const auto* narrow = boost::any_cast<unsigned_number<std::uint32_t>>(&value)) return narrow->value;
    return boost::any_cast<unsigned_number<std::uint64_t>>(value).value;
}

bool switch_given(const char* name) {
    auto it = option_values.find(name);
    return it != option_values.end() && it->second.as<bool>();
}

OptionsResult load_options(int argc, const char* const* argv) {
    OptionGroups groups;
    std::ostringstream rendered;
    rendered << groups.visible;
    help_text = rendered.str();
    option_values.clear();

    try {
        const char* program_only[] = {argc > 0 ? argv[0] : "kovreld"};
        po::store(po::command_line_parser(1, program_only).options(groups.hidden).run(), option_values);
        // No positional words are declared, so any positional word is an error.
        po::store(po::command_line_parser(argc, argv)
                      .options(groups.visible)
                      .positional(po::positional_options_description())
                      .run(),
                  option_values);
        po::notify(option_values);
    } catch (const std::exception& e) {
        return {OptionsOutcome::command_line_error, std::string(e.what()) + "\n" + help_text};
    }

    const std::string config = option_values["config"].as<std::string>();
    try {
        boost::system::error_code ignored;
        if (boost::filesystem::exists(boost::filesystem::symlink_status(config, ignored))) {
            po::store(po::parse_config_file<char>(config.c_str(), groups.config_file, false), option_values);
        }
        po::notify(option_values);
    } catch (const std::exception& e) {
        return {OptionsOutcome::broken_config,
                fmt::format("Config file <{}> is broken: <{}>\n", config, e.what())};
    }

    if (switch_given("help")) return {OptionsOutcome::help, help_text};
    if (switch_given("version")) return {OptionsOutcome::version, "Version:" + version_text() + "\n"};
    return {OptionsOutcome::run, {}};
}

std::string session_file_path() {
    return option_values["session"].as<std::string>();
}

std::string version_text() {
    return std::string(release_number) + " Built Feb 16 2026";
}

int parse_log_level(const std::string& text) {
    if (boost::algorithm::iequals(text, "error")) return kLogErr;
    if (boost::algorithm::iequals(text, "warn")) return kLogWarning;
    for (int level = 0; level < kLogLevelCount; ++level) {
        if (boost::algorithm::iequals(text, log_level_names[level])) return level;
    }
    return -1;
}

}  // namespace kovrel
