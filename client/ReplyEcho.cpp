#include "client/ReplyEcho.h"

#include <iostream>
#include <sstream>

#include "client/TerminalText.h"

namespace cli {

void print_reply_element(pugi::xml_node element) {
    std::ostringstream text;
    element.print(text, "\t", pugi::format_indent, pugi::encoding_utf8);
    std::cout << escape_control_characters_keeping_lines(text.str());
}

}  // namespace cli
