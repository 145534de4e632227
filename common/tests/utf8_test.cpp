/*
 * Tests UTF-8 checking and lossy decoding from one shared table, so the three functions cannot
 * drift apart on what counts as valid. An entry without an error is valid text, and its lossy form
 * is the input itself.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// One table serves all three views of a text: the check with its error, the yes/no answer
// and the lossy decoding.
struct Case {
    std::string bytes;
    std::optional<std::string> error;  // none: valid
    std::string lossy;
};

// U+FFFD in UTF-8, the character that stands in for each bad sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

// Built on the first call and kept until the program ends, so the reference stays valid for both
// tests.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"", std::nullopt, ""},
        {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt, "plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + kReplacement},
        {"\x80x", "invalid utf-8 sequence of 1 bytes from index 0", kReplacement + "x"},  // lone continuation
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0", kReplacement + kReplacement},  // overlong
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", kReplacement + kReplacement + kReplacement},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // surrogate
         kReplacement + kReplacement + kReplacement},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // above U+10FFFF
         kReplacement + kReplacement + kReplacement + kReplacement},
        // A maximal invalid subpart is one replacement, however long.
        {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2", "ab" + kReplacement + "x"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0", kReplacement + "x"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ab" + kReplacement},
        {"\xf0\x9f\x98\x80\xf0", "incomplete utf-8 byte sequence from index 4", "\xf0\x9f\x98\x80" + kReplacement},
    };
    return table;
}

TEST(Utf8Check, NamesTheFirstBadSequence) {
    for (const auto& c : cases()) {
        const auto checked = common::check_utf8(c.bytes);
        if (c.error) {
            // Stops the test if bad text is accepted, because the next line needs an error to
            // read.
            ASSERT_FALSE(checked) << c.bytes;
            EXPECT_EQ(checked.error().message, *c.error);
        } else {
            // GoogleTest evaluates the streamed message only on failure, so the error is not read
            // from a successful result.
            EXPECT_TRUE(checked) << checked.error().message;
        }
        EXPECT_EQ(common::is_valid_utf8(c.bytes), !c.error) << c.bytes;
    }
}

// The number of replacements shows where a bad sequence ends: after E0 the byte 80 is out of
// range, so E0 80 80 yields three, while E2 82 before "x" is a proper beginning cut short and
// yields one.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    for (const auto& c : cases()) {
        EXPECT_EQ(common::utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

}  // namespace
