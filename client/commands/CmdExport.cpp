#include "client/commands/CmdExport.h"

#include <iostream>
#include <optional>
#include <sstream>

#include "client/ControlExchange.h"
#include "client/Globals.h"
#include "client/MissingNames.h"
#include "client/ReplyParsers.h"
#include "client/RequestWriter.h"
#include "client/TerminalText.h"
#include "client/options/LiteralValues.h"

namespace cli {

CmdExport::CmdExport(CLI::App* parent) : Command(parent, kHiddenGroup, "export", "Export connections") {
    take_literally(app_->add_option("CONNECTION", names_, "List of connections to export")->type_name(""));
}

void CmdExport::Run() const {
    // Never sends `all`: without names the daemon's failure ends the run.
    asio::streambuf buffer;
    write_connection_list_request(buffer, "export", false, names_);
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element = exchange_message(buffer, reply, names_);
    if (!element) {
        return;
    }
    const std::vector<pugi::xml_node> connections = expect_reply(parse_list_reply, *element);
    pugi::xml_document document;
    append_envelope(document).append_copy(*element);
    std::ostringstream text;
    document.save(text, "\t", pugi::format_default);
    std::cout << escape_control_characters_keeping_lines(text.str());
    // The daemon lists the names it knows and leaves the others out.
    std::vector<std::string> missing;
    for (const std::string& name : names_not_listed(connections, names_)) {
        missing.push_back(not_found_line(name));
    }
    if (!missing.empty()) fail_with_lines(missing);
}

}  // namespace cli
