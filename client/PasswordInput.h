#pragma once

#include <istream>
#include <string>

namespace cli {

// The password value that asks for the password on standard input, so that it
// does not show in the process list.
extern const char* const kPasswordFromInput;

// One line of the input without its line end; an empty line or no input at
// all gives the empty password.
std::string read_password_line(std::istream& input);

}  // namespace cli
