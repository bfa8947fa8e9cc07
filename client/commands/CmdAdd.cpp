#include "client/commands/CmdAdd.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "client/EditRequest.h"

namespace cli {

namespace {

CLI::Option* add_device_path_option(CLI::App* app, std::string& path, const char* names, const char* help) {
    return app->add_option(names, path, help)->type_name("PATH")->group("Serial port");
}

[[noreturn]] void refuse(const std::string& message) {
    throw CLI::RequiredError(message, CLI::ExitCodes::RequiredError);
}

}  // namespace

CmdAdd::CmdAdd(CLI::App* parent)
    : EditConnectionCommand(parent, "add", "Add new serial port connection"),
      virtual_(add_device_path_option(app_, name, "-v,--virt,--virtual",
                                      "Create virtual serial port at given path")),
      real_(add_device_path_option(app_, name, "-r,--real", "Open real (physical) serial port device")) {
    virtual_->excludes(real_);
    server.local->required();
}

void CmdAdd::Run() const {
    if (name.empty()) {
        refuse("Either --virtual or --real parameter is required");
    }
    const boost::filesystem::path path(name);
    if (!path.has_root_directory()) {
        refuse("Path to serial device should be absolute");
    }
    // A missing entry is an answer; any other failure of the lookup throws.
    const boost::filesystem::path parent = path.parent_path();
    if (!boost::filesystem::is_directory(boost::filesystem::status(parent))) {
        refuse(fmt::format("{} does not exist or is not a directory.", parent.string()));
    }
    if (!udp.Given() && !client.Given() && !server.Given()) {
        refuse("udp, client or server subcommand is required");
    }
    build_edit_request({"add", *this, true, virtual_->count() > 0});
}

}  // namespace cli
