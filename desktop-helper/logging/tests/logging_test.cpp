// The helper's log set-up, line format, permissions and rotation. The set-up runs once per
// process, so each test here is meant to run in its own process (as CTest runs them).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop_helper::logging {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// A final newline adds no empty line at the end, so the number of lines equals the number of
// complete records.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "[2026-12-17 05:40:00.123456 +01:00] " with every field's width.
bool starts_with_time_stamp(const std::string& line) {
    // The bracket, 33 characters of stamp, the closing bracket and a space make 36, which is why
    // the tests read a record's text from substr(36).
    if (line.size() < 36 || line[0] != '[' || line[34] != ']' || line[35] != ' ') return false;
    std::string_view stamp(line.data() + 1, 33);
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd +dd:dd";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char want = shape[i];
        char got = stamp[i];
        // In the shape, 'd' stands for a digit and '+' for either sign; other characters must
        // match exactly.
        if (want == 'd' ? !(got >= '0' && got <= '9') : (want == '+' ? !(got == '+' || got == '-') : got != want)) {
            return false;
        }
    }
    return true;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask removes the file type bits, so the result compares directly with a value like 0750.
    return st.st_mode & 07777;
}

TEST(HelperLogging, AppendsInfoLinesInTheDetailedFormatToAPrivateFile) {
    TempDir temp;
    auto dir = temp.path() / "logs" / "fenwa.lumoth.Tarvo";
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "helper.log") << "line of an earlier process\n"; }
    ::setenv("TARVO_HELPER_LOG_DIR", dir.c_str(), 1);

    // Has to precede the set-up for the first record to report an age counted from here.
    record_boot_time();
    init_helper_logging();
    init_helper_logging();  // a second call changes nothing
    LOG_INFO("desktop_helper::test", "visited {}", "example.test");
    LOG_WARN("desktop_helper", "careful");
    LOG_DEBUG("desktop_helper", "not written");
    // Records sit in the sink's buffer until a flush, so reading the file without this could miss
    // them.
    spdlog::default_logger()->flush();

    auto text = read_file(dir / "helper.log");
    ASSERT_TRUE(text);
    auto lines = lines_of(*text);
    // The earlier process's line, the set-up's own record, and the info and warn records; the
    // debug one is below the level.
    ASSERT_EQ(lines.size(), 4u) << *text;
    EXPECT_EQ(lines[0], "line of an earlier process");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(starts_with_time_stamp(lines[i])) << lines[i];
    EXPECT_TRUE(lines[1].substr(36).starts_with("INFO [desktop_helper] desktop-helper/logging/src/logging.cpp:"))
        << lines[1];
    EXPECT_NE(lines[1].find(": logger attached pid="), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" booted_at=SystemTime { tv_sec: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" alive_for=Some("), std::string::npos) << lines[1];
    std::string info = lines[2].substr(36);
    std::string prefix = "INFO [desktop_helper::test] desktop-helper/logging/tests/logging_test.cpp:";
    ASSERT_TRUE(info.starts_with(prefix)) << info;
    std::string after = info.substr(prefix.size());
    // The source line number is checked just for being digits, so moving code in this file doesn't
    // break the test.
    EXPECT_TRUE(all_digits(after.substr(0, after.find(':'))));
    EXPECT_TRUE(after.ends_with(": visited example.test")) << after;
    EXPECT_TRUE(lines[3].substr(36).starts_with("WARN [desktop_helper] ")) << lines[3];

    // The directory and the file both existed before the set-up, so these modes come from its
    // explicit changes and not from creation.
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(mode_of(dir / "helper.log"), 0640u);

    // Needs the right to give files to user 0 and to a foreign group. Without it the ownership
    // calls fail silently and the checks below fail.
    set_log_reader_group(4321);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
    ASSERT_EQ(::stat((dir / "helper.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
}

// Text from outside reaches records through many call sites (process and host names, program
// output); the file keeps one record to a line whatever they hold.
TEST(HelperLogging, EveryRecordStaysOneLine) {
    TempDir temp;
    auto dir = temp.path() / "logs";
    std::filesystem::create_directories(dir);
    ::setenv("TARVO_HELPER_LOG_DIR", dir.c_str(), 1);
    init_helper_logging();
    // The value tries to end its line and begin one that looks like a genuine record, then adds a
    // carriage return and an escape character.
    LOG_INFO("desktop_helper", "Process name match {}", "evil\n[2026-12-18 06:00:00.000000 +00:00] INFO forged\r\x1b");
    spdlog::default_logger()->flush();

    auto text = read_file(dir / "helper.log");
    ASSERT_TRUE(text);
    auto lines = lines_of(*text);
    ASSERT_EQ(lines.size(), 2u) << *text;  // the logger's own first line, then the record
    // In the raw string the backslashes are literal: the file must hold the two characters \n, not
    // a line break.
    EXPECT_TRUE(lines[1].ends_with(R"(Process name match evil\n[2026-12-18 06:00:00.000000 +00:00] INFO forged\r\x1b)"))
        << lines[1];
}

TEST(HelperLogging, RotatesPastTenMebibytesToTimeStampedNamesAndKeepsThree) {
    TempDir temp;
    ::setenv("TARVO_HELPER_LOG_DIR", temp.path().c_str(), 1);
    init_helper_logging();
    // The 48128 records hold over 48 million bytes of filler alone. With a limit of ten mebibytes
    // (10485760 bytes) that forces at least four rotations, so the trimming to three is put to
    // work.
    const std::string filler(1000, 'x');
    // Four and a half files' worth: four rotations.
    for (int i = 0; i < 47 * 1024; ++i) LOG_INFO("desktop_helper", "{} {}", i, filler);
    spdlog::default_logger()->flush();

    // Sets just the directory, as the set-up does, so the other settings are the defaults the sink
    // runs with.
    FileSettings settings{temp.path()};
    auto rotated = RotatingFileSink::rotated_files(settings);
    ASSERT_EQ(rotated.size(), 3u);
    for (const auto& path : rotated) {
        std::string name = path.filename().string();
        // helper_r%Y-%m-%d_%H-%M-%S[_n].log
        ASSERT_TRUE(name.starts_with("helper_r")) << name;
        ASSERT_TRUE(name.ends_with(".log")) << name;
        // Skips the 8 characters of "helper_r" and takes the 19 of the stamp; a counter such as
        // "_1" may follow.
        std::string stamp = name.substr(8, 19);
        EXPECT_TRUE(all_digits(stamp.substr(0, 4)) && stamp[4] == '-' && stamp[10] == '_' && stamp[13] == '-' &&
                    stamp[16] == '-')
            << name;
        // Not an exact size, because the record that crosses the limit is still written to the old
        // file.
        EXPECT_GE(std::filesystem::file_size(path), settings.rotate_at_bytes) << name;
        EXPECT_EQ(mode_of(path), 0640u);
    }
    // The newest rotated file ends where the active file goes on.
    auto newest = lines_of(*read_file(rotated.back()));
    auto active = lines_of(*read_file(temp.path() / "helper.log"));
    ASSERT_FALSE(newest.empty());
    ASSERT_FALSE(active.empty());
    // The first ": " after the time stamp ends the call site, and the record's running number
    // follows it; stoi stops at the space before the filler.
    auto number_in = [](const std::string& line) {
        return std::stoi(line.substr(line.find(": ", 36) + 2));
    };
    // Consecutive numbers across the boundary show that rotation neither lost nor repeated a
    // record.
    EXPECT_EQ(number_in(active.front()), number_in(newest.back()) + 1);
    EXPECT_EQ(number_in(active.back()), 47 * 1024 - 1);
}

TEST(HelperLogging, WithoutADirectoryEveryRecordIsDropped) {
    TempDir temp;
    { std::ofstream(temp.path() / "not-a-dir") << "x"; }
    ::setenv("TARVO_HELPER_LOG_DIR", (temp.path() / "not-a-dir").c_str(), 1);
    // Capturing starts before the set-up because the failure message is written during it.
    testing::internal::CaptureStderr();
    init_helper_logging();
    LOG_INFO("desktop_helper", "dropped");
    std::string err = testing::internal::GetCapturedStderr();
    // Comparing the whole output also shows that the dropped record did not end up on standard
    // error.
    EXPECT_EQ(err, "zev desktop helper: failed to create log dir " + (temp.path() / "not-a-dir").string() + "\n");
    // The plain file standing where the directory should be is left as it was.
    EXPECT_EQ(*read_file(temp.path() / "not-a-dir"), "x");
}

TEST(HelperLogging, DebugFormsOfTimesAndDurations) {
    using namespace std::chrono;
    EXPECT_EQ(system_time_debug(system_clock::time_point(seconds(1765950000) + nanoseconds(42))),
              "SystemTime { tv_sec: 1765950000, tv_nsec: 42 }");
    struct Case {
        nanoseconds duration;
        const char* text;
    };
    // Covers zero, each unit, and fractions whose trailing zeros are cut: 1500 ms is "1.5s" and 3
    // s has no point at all.
    const Case cases[] = {
        {nanoseconds(0), "0ns"},          {nanoseconds(7), "7ns"},         {microseconds(250), "250µs"},
        {nanoseconds(12'345'000), "12.345ms"}, {milliseconds(1500), "1.5s"}, {seconds(3), "3s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_debug(c.duration), c.text);
}

}  // namespace
}  // namespace desktop_helper::logging
