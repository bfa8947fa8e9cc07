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

TEST_P(Escaping, WritesControlCharactersAndStrayBytesAsEscapes) {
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
        // Valid UTF-8 text passes unchanged.
        EscapeCase{"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8 are escaped one by one; what follows them is read afresh.
        EscapeCase{"invalid_bytes", "a\xffz\x80\xfe", "a\\xffz\\x80\\xfe", "a\\xffz\\x80\\xfe"},
        EscapeCase{"cut_sequence", "\xe2\x82\n\xf0\x9f", "\\xe2\\x82\\n\\xf0\\x9f", "\\xe2\\x82\n\\xf0\\x9f"},
        EscapeCase{"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
                   "\\xc0\\xaf\\xed\\xa0\\x80"},
        EscapeCase{"c1_controls", "\xc2\x9b[31m\xc2\x85\xc2\xa0", "\\xc2\\x9b[31m\\xc2\\x85\xc2\xa0",
                   "\\xc2\\x9b[31m\\xc2\\x85\xc2\xa0"},
        EscapeCase{"noncharacters", "\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd",
                   "\\xef\\xbf\\xbe\\xef\\xbf\\xbf\xef\xbf\xbd",
                   "\\xef\\xbf\\xbe\\xef\\xbf\\xbf\xef\xbf\xbd"},
        EscapeCase{"every_low_byte", "\x01\x1f\x0b", "\\x01\\x1f\\x0b", "\\x01\\x1f\\x0b"}),
    [](const testing::TestParamInfo<EscapeCase>& case_info) { return std::string(case_info.param.label); });

}  // namespace
