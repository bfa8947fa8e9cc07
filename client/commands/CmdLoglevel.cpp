#include "client/commands/CmdLoglevel.h"

#include <iostream>
#include <optional>
#include <vector>

#include "client/ControlExchange.h"
#include "client/Globals.h"
#include "client/ReplyParsers.h"
#include "client/RequestWriter.h"
#include "client/TerminalText.h"

namespace cli {

namespace {

const std::vector<std::string> kLevelNames = {"emerg",  "alert", "crit",  "err",    "warning",
                                              "notice", "info",  "debug", "verbose"};

std::string joined_level_names() {
    std::string joined;
    for (const std::string& level : kLevelNames) {
        joined += (joined.empty() ? "" : "|") + level;
    }
    return joined;
}

}  // namespace

CmdLoglevel::CmdLoglevel(CLI::App* parent)
    : Command(parent, kHiddenGroup, "loglevel", "Get or change log verbosity level") {
    app_->add_option("<level>", level_, "New loglevel")
        ->check(CLI::IsMember(kLevelNames).description(""))
        ->type_name("= " + joined_level_names());
}

void CmdLoglevel::Run() const {
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element =
        send_request([this](pugi::xml_node root) { build_loglevel_request(root, level_); }, reply);
    if (element) {
        std::cout << escape_control_characters(expect_reply(parse_loglevel_reply, *element)) << '\n';
    }
}

}  // namespace cli
