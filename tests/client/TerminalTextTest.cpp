#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client/TerminalText.h"

namespace {

struct EscapeCase {
    const char* label;
    std::string text;
    std::string one_line;  // escape_control_characters
    std::string lines;     // escape_control_characters_keeping_lines
};

void PrintTo(const EscapeCase& escape_case, std::ostream* out) {
    *out << escape_case.label;
}

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, WritesControlCharactersAsEscapes) {
    EXPECT_EQ(cli::escape_control_characters(GetParam().text), GetParam().one_line);
    EXPECT_EQ(cli::escape_control_characters_keeping_lines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    All, Escaping,
    testing::Values(
        EscapeCase{"plain", "/dev/ttyS0 a\tb", "/dev/ttyS0 a\tb", "/dev/ttyS0 a\tb"},
        EscapeCase{"line_ends", "a\r\nb\n", "a\\r\\nb\\n", "a\\r\nb\n"},
        EscapeCase{"terminal_escape", "\x1b[31mred\x07", "\\x1b[31mred\\x07", "\\x1b[31mred\\x07"},
        EscapeCase{"nul_and_delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
        // Bytes above 0x7f are UTF-8 text and pass unchanged.
        EscapeCase{"utf8", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        EscapeCase{"every_low_byte", "\x01\x1f\x0b", "\\x01\\x1f\\x0b", "\\x01\\x1f\\x0b"}),
    [](const testing::TestParamInfo<EscapeCase>& case_info) { return std::string(case_info.param.label); });

}  // namespace
