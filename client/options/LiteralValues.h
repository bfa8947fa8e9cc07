#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Makes an option of several values take each argument as one literal value.
// CLI11 reads an argument written "[a,b]" as the list a, b for such options,
// but connection names, device paths and the words to complete are taken as
// typed: "[a,b]" is one name.
CLI::Option* take_literally(CLI::Option* option);

}  // namespace cli
