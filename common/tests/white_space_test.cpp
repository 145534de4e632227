#include "common/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::split_white_space;
using common::trim_white_space;

TEST(WhiteSpaceTest, ExactlyTheUnicodeWhiteSpaceCodePoints) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                              0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    int count = 0;
    for (char32_t c = 0; c < 0x11000; ++c) {
        count += common::is_white_space(c) ? 1 : 0;
    }
    EXPECT_EQ(count, 25);
    for (char32_t c : white) {
        EXPECT_TRUE(common::is_white_space(c)) << static_cast<unsigned>(c);
    }
    // Near misses: separators and format characters that are not White_Space.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
        EXPECT_FALSE(common::is_white_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpaceTest, TrimsBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {" \t\r\n abc \x0b\x0c", "abc"},
        {"  a b  ", "a b"},
        {"\u3000\u00A0name\u2029\u0085", "name"},
        {"\u1680\u2000\u200A\u2028\u202F\u205Fx\u2001", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
        {"\uFEFFx", "\uFEFFx"},
        {" \u00A0 \u3000 ", ""},
        {"caf\u00E9\u00A0", "caf\u00E9"},  // a letter ending in the same byte as no-break space's lead
        {"\u4E00\u3000", "\u4E00"},
        {"\xA0x\xA0", "\xA0x\xA0"},       // a lone continuation byte is not white space
        {"x\xC2", "x\xC2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(WhiteSpaceTest, EndsWithWhiteSpaceLooksAtTheLastCodePoint) {
    struct Case {
        std::string_view text;
        bool ends_with;
    };
    const Case cases[] = {
        {"", false},
        {"a", false},
        {"a\t", true},
        {"a\u3000", true},
        {"a\u0145", false},    // ends in the same byte as U+0085, another code point
        {"a\x85", false},      // a lone continuation byte
        {"a\xC0\xA0", false},  // an overlong space is not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::ends_with_white_space(c.text), c.ends_with);
    }
}

TEST(WhiteSpaceTest, SplitsAtRuns) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"GET / HTTP/1.1", {"GET", "/", "HTTP/1.1"}},
        {"  a \t\u3000 b\u00A0c  ", {"a", "b", "c"}},
        {"one", {"one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_white_space(c.text), c.pieces);
    }
}

}  // namespace
