// Lines of "vpn-stack-external-events.log", byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing_support/temp_dir.hpp"
#include "vpn_stack/crash_record/events_log.hpp"

namespace vpn_stack::crash_record {
namespace {

namespace fs = std::filesystem;

// The time is passed in as an argument, so the whole line can be compared exactly, with its final
// line feed. The level goes in brackets, the category ends with a colon, and a detail that still
// has text after cleaning follows " | ".
TEST(EventsLog, LinesByteForByte) {
    struct Case {
        const char* level;
        const char* category;
        std::string message;
        std::optional<std::string> detail;
        const char* line;
    };
    const Case cases[] = {
        {"INFO", "lifecycle", "vpn_stack_start completed", std::nullopt,
         "1700000000123 [INFO] lifecycle: vpn_stack_start completed\n"},
        {"ERROR", "lifecycle", "vpn_stack_start failed", "tun write_fn is required when tun is enabled",
         "1700000000123 [ERROR] lifecycle: vpn_stack_start failed | tun write_fn is required when tun is enabled\n"},
        {"INFO", "network", "dns servers changed", "1.1.1.1,8.8.8.8",
         "1700000000123 [INFO] network: dns servers changed | 1.1.1.1,8.8.8.8\n"},
        // A tab and two line feeds inside become single spaces.
        {"INFO", "command", "reload\tconfig\n\nrequested", std::nullopt,
         "1700000000123 [INFO] command: reload config requested\n"},
        // A detail of only blanks writes no detail part; an empty one neither.
        {"INFO", "device", "device sleep", " \t\r\n ", "1700000000123 [INFO] device: device sleep\n"},
        {"INFO", "device", "device sleep", "", "1700000000123 [INFO] device: device sleep\n"},
        // C1 controls and DEL are spaces too; leading and trailing blanks go.
        {"ERROR", "command", "  reload config failed  ", "a\xc2\x85" "b\x7f" "c\r\nd",
         "1700000000123 [ERROR] command: reload config failed | a b c d\n"},
        // Unicode white space (an ideographic space) splits like any other.
        {"INFO", "network", "preferred interface changed", "eth0\xe3\x80\x80\xe3\x80\x80wlan0",
         "1700000000123 [INFO] network: preferred interface changed | eth0 wlan0\n"},
    };
    for (const auto& c : cases) {
        // The loop runs all cases in one test, so the trace puts the expected line into the
        // failure text to tell which case broke.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(format_event_line(1700000000123, c.level, c.category, c.message, c.detail), c.line);
    }
}

// getline strips the line feed, and a last line without one is returned as well, so this can't
// show that the file ends in a line feed. A file that can't be opened gives an empty vector, which
// the callers' size checks catch.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line after its time field.
std::string after_time(const std::string& line) { return line.substr(line.find(' ')); }

TEST(EventsLog, AppendsToAFileInADirectoryItCreates) {
    testing_support::TempDir dir;
    // The temporary directory starts without "new" and "new/zev", so the first append has to
    // create two levels before it can open the file.
    const fs::path log = dir.path() / "new" / "zev" / std::string(kEventsLogFileName);
    append_external_event(log.string(), "INFO", "lifecycle", "vpn_stack_start requested");
    // The second call meets an existing file and must add to it. If it truncated the file, one
    // line would be left and the count below would fail.
    append_external_event(log.string(), "INFO", "network", "dns servers changed", "none");
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    // The clock sets the time field, so the comparison starts at the first space: "1700000000123
    // [INFO] x" becomes " [INFO] x".
    EXPECT_EQ(after_time(lines[0]), " [INFO] lifecycle: vpn_stack_start requested");
    EXPECT_EQ(after_time(lines[1]), " [INFO] network: dns servers changed | none");
    EXPECT_GT(std::stoull(lines[0].substr(0, lines[0].find(' '))), 0u);
}

TEST(EventsLog, NoPathOrAnUnwritablePathIsIgnored) {
    append_external_event(std::nullopt, "INFO", "lifecycle", "nothing");
    testing_support::TempDir dir;
    // A directory where the file should be: the open fails, the caller goes on.
    fs::create_directory(dir.path() / "taken");
    append_external_event((dir.path() / "taken").string(), "INFO", "lifecycle", "nothing");
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
}

TEST(EventsLog, ConcurrentEventsKeepWholeLines) {
    testing_support::TempDir dir;
    const std::string log = (dir.path() / std::string(kEventsLogFileName)).string();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) {
                // The detail is one digit, 0 to 7, so a whole line has the same length after its
                // time field whichever thread wrote it. The length check below depends on that.
                append_external_event(log, "INFO", "network", "network_changed requested", std::to_string(t));
            }
        });
    }
    // Every writer must finish before the file is read, and `log` is captured by reference, so it
    // has to outlive the threads. 8 threads with 50 events give 400 lines.
    for (auto& thread : threads) thread.join();
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        const std::string rest = after_time(line);
        ASSERT_TRUE(rest.starts_with(" [INFO] network: network_changed requested | ")) << line;
        // The prefix check alone would accept two events run together on one line. With the fixed
        // length, a line with extra or missing bytes fails too.
        ASSERT_EQ(rest.size(), std::string(" [INFO] network: network_changed requested | 0").size()) << line;
    }
}

}  // namespace
}  // namespace vpn_stack::crash_record
