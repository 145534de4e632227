#include "common/log_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::log::kQuotedValueBytes;

TEST(LoggedValues, EscapeWhatCouldForgeALineAndCutAtTheBound) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const std::string a(kQuotedValueBytes, 'a');
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"/home/ann/.config/zev", R"("/home/ann/.config/zev")"},
        {"/x\n[2026-12-18 06:00:00.000000 +00:00] INFO", R"("/x\n[2026-12-18 06:00:00.000000 +00:00] INFO")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\x1b[31m\x7f\r\t\x01", R"("\x1b[31m\x7f\r\t\x01")"},
        // Text stays as it is; C1 controls and the line and paragraph separators do not.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0\""},
        {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", R"("\u0085|\u2028|\u2029")"},
        // Bytes that are not UTF-8, each on its own.
        {"\xff\xc0\x80\xed\xa0\x80x\xe2\x82", R"("\xff\xc0\x80\xed\xa0\x80x\xe2\x82")"},
        // At the bound nothing is cut; past it the full length is noted, and an escape or a
        // character is never split.
        {a, "\"" + a + "\""},
        {std::string(7 * 1024 * 1024, 'a'), "\"" + a + "\"... (7340032 bytes)"},
        {a.substr(1) + "\nzz", "\"" + a.substr(1) + "\"... (258 bytes)"},
        {a.substr(2) + "\xe2\x82\xac", "\"" + a.substr(2) + "\"... (257 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::log::quoted(c.value), c.shown) << c.value.substr(0, 64);
    }
}

TEST(LoggedValues, ALineKeepsItsTextAndEscapesWhatWouldBreakIt) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"set \"a\" to C:\\x\t(tab)", "set \"a\" to C:\\x\t(tab)"},
        {"a\nb\r\x1b[0m\x7f", R"(a\nb\r\x1b[0m\x7f)"},
        {"\xc3\xa9 \xe2\x80\xa8 \xff", "\xc3\xa9 \\u2028 \\xff"},
        {std::string(1000, 'a'), std::string(1000, 'a')},  // never cut
    };
    for (const auto& c : cases) EXPECT_EQ(common::log::one_line(c.text), c.line) << c.text;
}

}  // namespace
