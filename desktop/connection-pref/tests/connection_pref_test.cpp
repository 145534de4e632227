// "connect" reads the modes from the preference file; anything but a valid file means HTTP
// proxy only. "disconnect" writes the file back in the form this reader takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/connection_pref/connection_pref.hpp"
#include "desktop/json/file.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

// Equal to a default-constructed ConnectionPref, which is what the reader falls back to.
constexpr ConnectionPref kHttpOnly{true, false};

TEST(ConnectionPrefFile, ReadsValidFilesAndFallsBackToHttpOnly) {
    testing_support::TempDir dir;
    // Must run before the loop below, which creates the file.
    EXPECT_EQ(read_connection_pref(dir.path()), kHttpOnly);  // missing
    struct Case {
        std::string text;
        ConnectionPref pref;
    };
    // The rejected objects hold "http": false or "tun": true, so a reader that kept half-parsed
    // values would differ from the fallback and be noticed.
    const std::vector<Case> cases = {
        {R"({"http":true,"tun":true})", {true, true}},
        {R"({"tun":true,"http":false})", {false, true}},
        {"{\n  \"http\": false,\n  \"tun\": false\n}", {false, false}},
        {R"({"http":true,"tun":false,"other":[1,{"x":null}]})", {true, false}},
        {R"({"tun":true})", kHttpOnly},                           // a key missing
        {R"({"http":false,"tun":true,"tun":true})", kHttpOnly},   // a key repeated
        {R"({"http":false,"tun":1})", kHttpOnly},                 // not a boolean
        {R"({"http":false,"tun":"true"})", kHttpOnly},
        {R"({"http":false,"tun":null})", kHttpOnly},
        {R"([false,true])", kHttpOnly},
        {R"({"http":false,"tun":true)", kHttpOnly},  // cut off
        {"", kHttpOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case overwrites the previous file, so a result can't come from an earlier text.
        ASSERT_TRUE(json::replace_file(dir.path() / kConnectionPrefFile, c.text).has_value());
        EXPECT_EQ(read_connection_pref(dir.path()), c.pref);
    }
}

// read_connection_pref hides the reason for a failure, so the messages are checked on the parser
// itself.
TEST(ConnectionPrefFile, ParseErrorsSayWhy) {
    EXPECT_EQ(parse_connection_pref(R"({"tun":true})").error().what(), "missing field `http`");
    EXPECT_EQ(parse_connection_pref(R"({"http":true,"http":true,"tun":true})").error().what(),
              "duplicate field `http`");
    // The number 1 is not taken as true.
    EXPECT_EQ(parse_connection_pref(R"({"http":1,"tun":true})").error().what(),
              "invalid type: integer `1`, expected a boolean");
}

TEST(ConnectionPrefFile, WritesIndentedJsonThatReadsBack) {
    testing_support::TempDir dir;
    ASSERT_TRUE(write_connection_pref(dir.path(), {true, false}).has_value());
    // Compares the exact text: "http" first, two spaces of indent and no newline at the end.
    EXPECT_EQ(json::read_file(dir.path() / kConnectionPrefFile).value(), "{\n  \"http\": true,\n  \"tun\": false\n}");
    ASSERT_TRUE(write_connection_pref(dir.path(), {false, true}).has_value());
    EXPECT_EQ(read_connection_pref(dir.path()), (ConnectionPref{false, true}));
    // Writing does not create the configuration directory; a missing one is reported as an error.
    EXPECT_FALSE(write_connection_pref(dir.path() / "missing", {true, true}).has_value());
}

}  // namespace
}  // namespace desktop
