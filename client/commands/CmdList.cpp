#include "client/commands/CmdList.h"

#include <optional>
#include <vector>

#include "client/ConnectionNames.h"
#include "client/ConnectionRow.h"
#include "client/ControlExchange.h"
#include "client/Globals.h"
#include "client/ReplyParsers.h"
#include "client/RequestWriter.h"
#include "client/TableWriter.h"

namespace cli {

CmdList::CmdList(CLI::App* parent)
    : Command(parent, kManageGroup, "list", "List serial port connections"),
      names_(app_->add_flag("-1,-n,--names", "Show only connection names")),
      stat_(app_->add_flag("-s,-S,--stat", "Show bytes transferred")) {}

void CmdList::Run() const {
    if (*names_) {
        if (*stat_) {
            throw CLI::ExcludesError(names_->get_name(), stat_->get_name());
        }
        print_connection_names(nullptr);
        return;
    }
    // Statistics are always asked for: the table needs the connection counts.
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element =
        send_request([](pugi::xml_node root) { build_list_request(root, false, true); }, reply);
    if (!element) {
        return;
    }
    const std::vector<pugi::xml_node> connections = expect_reply(parse_list_reply, *element);
    const bool statistics = static_cast<bool>(*stat_);
    // Every width must be known before the first cell is printed.
    TableWriter writer;
    for (const pugi::xml_node connection : connections) {
        format_connection_row(connection, writer, statistics);
    }
    writer.StartPrinting();
    for (const pugi::xml_node connection : connections) {
        format_connection_row(connection, writer, statistics);
    }
}

}  // namespace cli
