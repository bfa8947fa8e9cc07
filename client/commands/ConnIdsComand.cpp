#include "client/commands/ConnIdsComand.h"

#include <optional>

#include "client/ControlExchange.h"
#include "client/Globals.h"
#include "client/RequestWriter.h"
#include "client/options/LiteralValues.h"

namespace cli {

ConnIdsComand::ConnIdsComand(CLI::App* parent, const char* element_name, const char* name,
                             const char* description, const char* positional_description)
    : Command(parent, kManageGroup, name, description),
      element_name_(element_name),
      all_(app_->add_flag("-A,--all", "All connections")) {
    take_literally(app_->add_option("CONNECTION", names_, positional_description)->type_name(""));
}

void ConnIdsComand::Run() const {
    const bool all = static_cast<bool>(*all_);
    if (all && !names_.empty()) {
        throw CLI::CallForHelp("Parameter --all conflicts with connection list", 114);
    }
    asio::streambuf buffer;
    write_connection_list_request(buffer, element_name_, all, names_);
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element = exchange_message(buffer, reply, names_);
    if (element) {
        fail_unexpected_reply(*element);
    }
}

}  // namespace cli
