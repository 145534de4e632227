/*
 * Checks trimming of Unicode white space and the two ways of handling bad UTF-8: require_utf8
 * refuses it with a position, utf8_lossy replaces it.
 */
#include "vpn_config/text.hpp"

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

TEST(RequireUtf8, NamesTheFirstBadSequence) {
    // A sequence is "incomplete" when the input ends inside it and "invalid" when a wrong byte
    // follows. The length counts the bytes that were still a valid start: E2 82 before "x" gives
    // 2, but ED can't be followed by A0, so ED A0 80 gives 1.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"ab\xFF", "invalid UTF-8 sequence of 1 bytes at byte 2"},
        {"a\xC3", "incomplete UTF-8 sequence of 1 bytes at byte 1"},
        {"\xE2\x82", "incomplete UTF-8 sequence of 2 bytes at byte 0"},
        {"\xE2\x82x", "invalid UTF-8 sequence of 2 bytes at byte 0"},
        {"\xED\xA0\x80", "invalid UTF-8 sequence of 1 bytes at byte 0"},  // surrogate
        {"\xC0\xAF", "invalid UTF-8 sequence of 1 bytes at byte 0"},      // overlong
        {"\xF4\x90\x80\x80", "invalid UTF-8 sequence of 1 bytes at byte 0"},  // above U+10FFFF
    };
    for (const auto& [input, expected] : bad) {
        const auto result = require_utf8(input);
        ASSERT_FALSE(result.has_value()) << input;
        EXPECT_EQ(result.error().what(), expected);
    }
    EXPECT_EQ(require_utf8("h\xC3\xA9 \xF0\x9F\x98\x80").value(), "h\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    // E2 82 is one cut-off character and becomes a single U+FFFD, not one per byte; the "x" that
    // broke it is kept.
    EXPECT_EQ(utf8_lossy("a\xE2\x82x\xFF"), "a\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vpn_config
