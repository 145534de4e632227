#include "vpn_config/unicode.hpp"

#include <gtest/gtest.h>

namespace vpn_config {
namespace {

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceOfEveryKindAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \t\n", ""},
        {" a b ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},           // line separator, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero-width space is not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},           // invalid bytes are kept as content
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trim_unicode_whitespace(input), expected) << input;
    }
    EXPECT_TRUE(is_blank(" \xC2\xA0 "));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(utf8_lossy("a\xE2\x82x\xFF"), "a\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vpn_config
