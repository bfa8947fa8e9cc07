#include "client/commands/CmdComplete.h"

#include <cstdio>
#include <deque>

#include "client/CompletionCandidates.h"
#include "client/Globals.h"
#include "client/options/LiteralValues.h"

namespace cli {

namespace {

void complete_connection_list_command(const CLI::App* command, const std::vector<std::string>& words) {
    const std::string& second = words[1];
    if (words.size() == 2) {
        if (second.empty()) {
            complete_flag(command, "-");
            list_conn_ids("");
        } else if (!complete_flag(command, second)) {
            list_conn_ids(second);
        }
        return;
    }
    // After -A no name can follow.
    if (!starts_with(second, "-")) {
        list_conn_ids(words.back());
    }
}

void complete_add(const CLI::App* add, const std::vector<std::string>& words) {
    if (words.size() == 2) {
        complete_flag(add, words[1].empty() ? "-" : words[1]);
        return;
    }
    if (words.size() > 3) {
        complete_sections(add, {words.begin() + 1, words.end()});
        return;
    }
    std::string pattern = words[2];
    if (pattern.empty()) {
        const CLI::Option* const path_option =
            starts_with(words[1], "-") ? add->get_option_no_throw(words[1]) : nullptr;
        if (path_option == nullptr) {
            return;
        }
        if (path_option->check_lname("virtual")) {
            pattern = "/tmp/";
        } else if (path_option->check_lname("real")) {
            pattern = "/dev/tty";
        } else {
            return;
        }
    }
    print_matching_paths(pattern);
}

}  // namespace

CmdComplete::CmdComplete(CLI::App* parent, CLI::App* root)
    : Command(parent, kHiddenGroup, "complete", "Help bash to complete command line"), root_(root) {
    take_literally(app_->add_option("<arg>", words_, "Command line to complete"));
}

void CmdComplete::Run() const {
    std::deque<std::string> queue(words_.begin(), words_.end());
    while (!queue.empty() && names_option_of(root_, queue.front())) {
        queue.pop_front();
    }
    const std::vector<std::string> words(queue.begin(), queue.end());
    const std::vector<CLI::App*> commands =
        root_->get_subcommands([this](const CLI::App* command) { return command != app_; });
    if (words.size() <= 1) {
        const std::string typed = words.empty() ? std::string() : words.front();
        for (const CLI::App* command : commands) {
            if (starts_with(command->get_name(), typed)) {
                std::puts(command->get_name().c_str());
            }
        }
        return;
    }
    const CLI::App* command = nullptr;
    for (const CLI::App* candidate : commands) {
        if (candidate->get_name() == words.front()) {
            command = candidate;
        }
    }
    if (command == nullptr) {
        return;
    }
    const std::string& name = command->get_name();
    if (name == "list" || name == "version") {
        complete_flag(command, words.back());
    } else if (name == "start" || name == "stop" || name == "delete") {
        complete_connection_list_command(command, words);
    } else if (name == "add") {
        complete_add(command, words);
    } else if (name == "show" || name == "set") {
        if (words.size() == 2) {
            list_conn_ids(words[1]);
        } else {
            complete_sections(command, {words.begin() + 2, words.end()});
        }
    }
}

}  // namespace cli
