#include "client/PasswordInput.h"

namespace cli {

const char* const kPasswordFromInput = "-";

std::string read_password_line(std::istream& input) {
    std::string line;
    std::getline(input, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace cli
