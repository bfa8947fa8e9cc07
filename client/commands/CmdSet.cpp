#include "client/commands/CmdSet.h"

#include "client/EditRequest.h"

namespace cli {

CmdSet::CmdSet(CLI::App* parent)
    : EditConnectionCommand(parent, "set", "Update serial port connection properties") {
    app_->add_option("<connection>", name, "")->type_name("")->required();
    app_->require_subcommand(1, 0);
}

void CmdSet::Run() const {
    build_edit_request({"update", *this, false, false});
}

}  // namespace cli
