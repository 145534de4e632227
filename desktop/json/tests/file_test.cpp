// Replacing a configuration file never leaves it cut off or leaves temporary files behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "desktop/json/file.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop::json {
namespace {

// Counts direct children only, as a directory_iterator does not descend; the default-constructed
// end iterator closes the range.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(JsonFile, ReplaceWritesTheWholeTextAndLeavesNothingElse) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "pref.json";
    ASSERT_TRUE(replace_file(path, "{\"first\": 1}").has_value());
    // The second text is shorter than the first (2 characters against 12), so any bytes left over
    // from the first would show up in the read below.
    ASSERT_TRUE(replace_file(path, "{}").has_value());
    EXPECT_EQ(read_file(path).value(), "{}");
    EXPECT_EQ(entries(dir.path()), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits for the
    // comparison.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(JsonFile, FailuresNameThePathAndKeepTheOldFile) {
    testing_support::TempDir dir;
    auto missing = read_file(dir.path() / "absent.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().what(),
              "failed to open " + (dir.path() / "absent.json").string() + ": No such file or directory");

    // The folder "gone" was never created, so there is nowhere to put the file.
    auto no_dir = replace_file(dir.path() / "gone" / "x.json", "{}");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_NE(no_dir.error().what().find("gone/x.json"), std::string::npos);

    // A directory in the way: the rename fails, the temporary file goes.
    std::filesystem::create_directories(dir.path() / "busy" / "inner");
    auto blocked = replace_file(dir.path() / "busy", "{}");
    ASSERT_FALSE(blocked.has_value());
    // The one entry is "busy" itself; "inner" lies a level deeper and is not counted, so a second
    // entry would be a leftover temporary file.
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "busy" / "inner"));
}

}  // namespace
}  // namespace desktop::json
