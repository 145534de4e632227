// The pull reader's syntax: what a well-formed text is, where a fault is reported, and the
// nesting limit, which also holds inside values that are skipped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/json/decode.hpp"
#include "desktop/json/reader.hpp"

namespace desktop::json {
namespace {

// Skips one value and requires the end: the reader's verdict on a whole text.
Result<void> well_formed(std::string_view text) {
    Reader reader(text);
    // A fault inside the value wins over what follows it. For "1 2" the skip succeeds on the 1,
    // and it is expect_end that reports the 2 at column 3.
    if (auto skipped = reader.skip_value(); !skipped) return skipped;
    return reader.expect_end();
}

// The depth is the number of arrays open at once: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, AcceptsWellFormedTexts) {
    // nested(127) is the deepest nesting accepted; the refusals below start at 128, so the two
    // tables pin the limit from both sides.
    const std::vector<std::string> texts = {
        "null", " true ", "false", "0", "-0", "-12", "1.5", "1e3", "-2.5E-7", "\"\"",
        R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")", "\"é 😀\"", "[]", "{}",
        " [ 1 , [ ] , { \"a\" : [ null ] } ]\r\n\t", nested(127),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto result = well_formed(text);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(result.has_value()) << result.error().what();
    }
}

TEST(JsonReader, RefusesMalformedTextsWithPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Lines and columns count from 1, and a text that ends too early is reported one past its last
    // character: "nul" gives column 4. A broken surrogate is reported just after the escape that
    // was read last: in the pair case the quote and two six-character escapes fill columns 1 to
    // 13, hence 14. Invalid UTF-8 is reported at column 1, where the string opens, not at the bad
    // byte. An object counts as a level too, so one object around nested(127) makes 128 and is
    // refused, and that error carries no position.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"\"a\xff\"", "invalid unicode code point in string at line 1 column 1"},
        {"\"\xc3\"", "invalid unicode code point in string at line 1 column 1"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point in string at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {nested(128), "recursion limit exceeded"},
        {"{\"a\":" + nested(127) + "}", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = well_formed(c.text);
        // This has to stop the test rather than go on, because error() below is valid only on a
        // failed result.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().what(), c.error);
    }
}

// Drives the reader call by call up to the point after the first element, then asks it to close
// the array there. A second element is therefore a fault, although the same text is well formed to
// skip_value.
TEST(JsonReader, ClosesArraysOfKnownLength) {
    struct Case {
        std::string text;
        std::string error;  // empty: closes
    };
    // After a comma the error depends on what comes next: in "[1,2]" the 2 at column 4 is a
    // surplus element, while in "[1,]" the bracket at column 4 makes it a trailing comma.
    const std::vector<Case> cases = {
        {"[1]", ""},
        {"[1 ]", ""},
        {"[1,2]", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 x", "trailing characters at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reader reader(c.text);
        // The calls must come in this order: next takes the opening bracket, next_element moves to
        // the element and says whether there is one, and next takes the 1.
        ASSERT_TRUE(reader.next().has_value());
        ASSERT_TRUE(*reader.next_element());
        ASSERT_TRUE(reader.next().has_value());
        auto closed = reader.close_array();
        if (c.error.empty()) {
            EXPECT_TRUE(closed.has_value()) << closed.error().what();
        } else {
            ASSERT_FALSE(closed.has_value());
            EXPECT_EQ(closed.error().what(), c.error);
        }
    }
}

TEST(JsonReader, DescribesFoundValues) {
    struct Case {
        std::string text;
        std::string found;
    };
    // Numbers keep the spelling of the text, so 2.0 does not become 2, and an exponent alone makes
    // 1e5 a floating point. Strings are shown quoted and escaped again. Arrays and objects are
    // named by kind only, since just their first token has been read.
    const std::vector<Case> cases = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"-7", "integer `-7`"},
        {"2.0", "floating point `2.0`"},
        {"1e5", "floating point `1e5`"},
        {R"("a\"b")", R"(string "a\"b")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        Reader reader(c.text);
        auto token = reader.next();
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(describe(*token), c.found);
    }
}

}  // namespace
}  // namespace desktop::json
