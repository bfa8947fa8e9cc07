#pragma once

#include <istream>

#include <pugixml.hpp>

#include "client/commands/EditConnectionCommand.h"

namespace cli {

// What `add` and `set` send: the request element's name, the command whose
// options hold the settings, and the `virtual` attribute when it is written.
struct EditRequest {
    const char* element_name;  // "add" or "update"
    const EditConnectionCommand& command;
    bool write_virtual;
    bool is_virtual;
};

// Appends the request element with its `connection` to the root: exactly the
// settings that were given, in a fixed order. Conversion failures and mode
// conflicts leave as CLI11 errors. A password given as "-" is read as one line
// from `password_input`.
void build_edit_element(pugi::xml_node root, const EditRequest& request, std::istream& password_input);

// Builds the request, sends it and accepts only a `success` or `failure`
// reply.
void build_edit_request(const EditRequest& request);

}  // namespace cli
