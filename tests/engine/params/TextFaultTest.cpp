#include <gtest/gtest.h>

#include "engine/params/ElementValues.h"
#include "support/Hex.h"

namespace kovrel {
namespace {

const char* const kGood = nullptr;
const char* const kNotUtf8 = "is not valid UTF-8";
const char* const kControl = "holds a control character";

TEST(TextFault, AcceptsPrintableUtf8AndRefusesTheRest) {
    const struct {
        std::string text;
        const char* fault;
    } cases[] = {
        {"", kGood},
        {"/dev/ttyUSB0", kGood},
        {"\xc3\xa9\xe2\x82\xac", kGood},          // é €
        {"\xf0\x9d\x84\x9e", kGood},              // U+1D11E
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", kGood},  // U+FFFF, U+10FFFF
        {"\xc2\x80\xc2\x9f", kGood},              // C1 controls are printable text here
        {"a\x01", kControl},
        {"\x1b[31mred", kControl},
        {"tab\there", kControl},
        {"line\n", kControl},
        {"\x7f", kControl},
        {std::string("a\0b", 3), kControl},
        {"\xff\xfe", kNotUtf8},
        {"\x80", kNotUtf8},  // a lone continuation byte
        {"\xc3", kNotUtf8},  // cut short
        {"\xe2\x82", kNotUtf8},
        {"\xc3(", kNotUtf8},
        {"\xc0\xaf", kNotUtf8},  // overlong
        {"\xe0\x80\xaf", kNotUtf8},
        {"\xf0\x80\x80\xaf", kNotUtf8},
        {"\xed\xa0\x80", kNotUtf8},      // a surrogate
        {"\xf4\x90\x80\x80", kNotUtf8},  // past U+10FFFF
        {"\xf5\x80\x80\x80", kNotUtf8},
    };
    for (const auto& c : cases) {
        const char* fault = text_fault(c.text);
        EXPECT_STREQ(fault, c.fault) << test::to_hex(reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                                     c.text.size());
    }
}

}  // namespace
}  // namespace kovrel
