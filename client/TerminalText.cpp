#include "client/TerminalText.h"

namespace cli {

namespace {

std::string escape(std::string_view text, bool keep_line_ends) {
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t' || (c == '\n' && keep_line_ends)) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0xf];
        }
    }
    return escaped;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    return escape(text, false);
}

std::string escape_control_characters_keeping_lines(std::string_view text) {
    return escape(text, true);
}

}  // namespace cli
