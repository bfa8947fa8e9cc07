#include "client/CompletionCandidates.h"

#include <glob.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include <asio/streambuf.hpp>

#include "client/ConnectionNames.h"
#include "client/ControlExchange.h"
#include "client/ExchangeLimitError.h"
#include "client/ReplyLimits.h"
#include "client/RequestWriter.h"
#include "client/SocketExchange.h"

namespace cli {

namespace {

constexpr std::chrono::milliseconds kCompletionReplyTime{2000};

void print_line(const std::string& text) {
    std::puts(text.c_str());
}

// Every option with a name, in the order they were added.
std::vector<const CLI::Option*> named_options(const CLI::App* command) {
    return command->get_options([](const CLI::Option* option) {
        return !option->get_lnames().empty() || !option->get_snames().empty();
    });
}

// Glob would read these as patterns; the typed word is meant literally.
std::string escape_glob(const std::string& word) {
    std::string escaped;
    for (const char c : word) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// The named subcommand of `command` or of the nearest command above it, the
// application itself excluded.
const CLI::App* find_section(const CLI::App* command, const std::string& word) {
    for (const CLI::App* level = command; level != nullptr && level->get_parent() != nullptr;
         level = level->get_parent()) {
        for (const CLI::App* section : level->get_subcommands([](const CLI::App*) { return true; })) {
            if (section->get_name() == word) {
                return section;
            }
        }
    }
    return nullptr;
}

}  // namespace

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool complete_flag(const CLI::App* command, const std::string& word) {
    if (!starts_with(word, "-")) {
        return false;
    }
    const CLI::Option* const help = command->get_help_ptr();
    if (word == "-" || word == "--") {
        for (const CLI::Option* option : named_options(command)) {
            if (option == help) {
                continue;
            }
            for (const std::string& name : option->get_lnames()) {
                print_line("--" + name);
            }
            if (word == "-") {
                for (const std::string& name : option->get_snames()) {
                    print_line("-" + name);
                }
            }
        }
    } else if (starts_with(word, "--")) {
        for (const CLI::Option* option : named_options(command)) {
            for (const std::string& name : option->get_lnames()) {
                if (starts_with(name, word.substr(2))) {
                    print_line("--" + name);
                }
            }
        }
    } else {
        for (const CLI::Option* option : named_options(command)) {
            for (const std::string& name : option->get_snames()) {
                if (name == word.substr(1)) {
                    print_line("-" + name);
                }
            }
        }
    }
    return true;
}

void list_conn_ids(const std::string& prefix) {
    asio::streambuf buffer;
    write_request(buffer, [](pugi::xml_node root) { build_list_request(root, true, false); });
    ReplyLimits limits = reply_limits();
    limits.time = std::min(limits.time, kCompletionReplyTime);
    std::string raw;
    try {
        raw = exchange_over_socket(control_socket_path, buffer, kReplyEnd, limits);
    } catch (const std::system_error&) {
        return;
    } catch (const ExchangeLimitError&) {
        return;
    }
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element = interpret_reply(raw, reply);
    if (element) {
        print_listed_names(*element,
                           [&prefix](const std::string& name) { return starts_with(name, prefix); });
    }
}

void print_matching_paths(const std::string& pattern) {
    glob_t found{};
    if (::glob((escape_glob(pattern) + "*").c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            print_line(found.gl_pathv[i]);
        }
    }
    ::globfree(&found);
}

void complete_sections(const CLI::App* command, const std::vector<std::string>& walked) {
    for (const std::string& word : walked) {
        if (starts_with(word, "-")) {
            continue;
        }
        if (const CLI::App* section = find_section(command, word)) {
            command = section;
        }
    }
    const std::string last = walked.empty() ? std::string() : walked.back();
    if (complete_flag(command, last)) {
        return;
    }
    for (const CLI::App* level = command; level != nullptr && level->get_parent() != nullptr;
         level = level->get_parent()) {
        for (const CLI::App* section : level->get_subcommands([](const CLI::App*) { return true; })) {
            if (starts_with(section->get_name(), last)) {
                print_line(section->get_name());
            }
        }
    }
}

bool names_option_of(const CLI::App* app, const std::string& word) {
    for (const CLI::Option* option : named_options(app)) {
        for (const std::string& name : option->get_lnames()) {
            if (word == "--" + name) {
                return true;
            }
        }
        for (const std::string& name : option->get_snames()) {
            if (word == "-" + name) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace cli
