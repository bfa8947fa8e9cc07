#include "client/ConnectionNames.h"

#include <cstdio>
#include <optional>

#include "client/ControlExchange.h"
#include "client/ReplyParsers.h"
#include "client/RequestWriter.h"
#include "client/TerminalText.h"

namespace cli {

void print_connection_names(const NameFilter& filter) {
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element =
        send_request([](pugi::xml_node root) { build_list_request(root, true, false); }, reply);
    if (!element) {
        return;
    }
    for (const pugi::xml_node connection : expect_reply(parse_list_reply, *element)) {
        const std::string name = connection.attribute("port").value();
        if (!filter || filter(name)) {
            std::puts(escape_control_characters(name).c_str());
        }
    }
}

}  // namespace cli
