#include "client/commands/CmdShow.h"

#include <cstring>
#include <optional>

#include "client/ControlExchange.h"
#include "client/RequestWriter.h"
#include "client/ShowAttributes.h"
#include "client/ShowProperties.h"

namespace cli {

CmdShow::CmdShow(CLI::App* parent)
    : ConnectionCommand(parent, "show", "Show serial port connection properties") {
    app_->add_option("<connection>", name, "")->type_name("")->required();
    type = app_->add_flag("-t,--type", "Connection type (udp | client | server)")->disable_flag_override();
}

void CmdShow::Run() const {
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element =
        send_request([this](pugi::xml_node root) { build_show_request(root, name); }, reply);
    if (!element) {
        return;
    }
    if (std::strcmp(element->name(), "connection") != 0) {
        fail_unexpected_reply(*element);
    }
    std::size_t selectors = *type ? 1 : 0;
    for (const Command* section :
         {static_cast<const Command*>(&serial), static_cast<const Command*>(&packets),
          static_cast<const Command*>(&udp), static_cast<const Command*>(&client),
          static_cast<const Command*>(&server)}) {
        selectors += section->Given() ? 1 : 0;
    }
    if (selectors == 0) {
        print_full_view(*element);
        return;
    }
    print_selected_properties(*this, *element, selectors == 1);
}

}  // namespace cli
