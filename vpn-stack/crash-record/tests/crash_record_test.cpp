// The crash record as a host finds it after the process died: death tests end a child through
// the fatal path and the parent reads "vpn-stack-last-crash.json" back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_stack/crash_record/crash_record.hpp"
#include "vpn_stack/engine/engine_thread.hpp"

namespace vpn_stack::crash_record {
namespace {

namespace fs = std::filesystem;

// A missing file gives empty text rather than an error, so the caller's checks report it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses into the ordered JSON type, which keeps the keys as they stand in the file, so a test can
// check their order as well as their values.
nlohmann::ordered_json read_record(const fs::path& dir) {
    const std::string text = read_file(dir / kCrashFileName);
    EXPECT_TRUE(text.ends_with("\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    return nlohmann::ordered_json::parse(text);
}

class CrashRecord : public ::testing::Test {
protected:
    // Forked where the statement runs, so the child writes into this test's directory.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // The child inherits this path through the fork, and the files it writes there are what the
    // parent examines after the child's death.
    testing_support::TempDir dir_;
};

TEST_F(CrashRecord, FatalErrorOnANamedEngineThreadLeavesEveryField) {
    // Taken before the fork and handed to the fatal call explicitly, so parent and child agree on
    // the exact file, line and column.
    const std::source_location here = std::source_location::current();
    const std::string dir = dir_.path().string();
    EXPECT_EXIT(
        {
            install_crash_reporter(dir);
            auto thread = EngineThread::spawn("ffi-tun-reader", kEngineThreadStack, "spawn failed",
                                              [here] { common::fatal("test", "reader broke down", here); });
            thread.join();
        },
        ::testing::ExitedWithCode(1), "");
    const auto record = read_record(dir_.path());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestampMs", "threadName", "message", "location", "backtrace"}));
    EXPECT_GT(record["timestampMs"].get<std::uint64_t>(), 0u);
    // At 14 characters the name fits the 15 that Linux allows for a thread, so it comes back
    // whole.
    EXPECT_EQ(record["threadName"], "ffi-tun-reader");
    EXPECT_EQ(record["message"], "reader broke down");
    EXPECT_EQ(record["location"], fmt::format("{}:{}:{}", here.file_name(), here.line(), here.column()));
    EXPECT_FALSE(record["backtrace"].get<std::string>().empty());
    // No white space between tokens.
    EXPECT_TRUE(read_file(dir_.path() / kCrashFileName).starts_with("{\"timestampMs\":"));
}

TEST_F(CrashRecord, MessagesAreEscapedAndTheMainThreadIsNamedMain) {
    const std::string dir = dir_.path().string();
    // The line feed matters most: it has to be escaped in the JSON, or the record would no longer
    // be the single line that the reading helper insists on.
    const std::string message = "quote \" backslash \\ line\nfeed";
    EXPECT_EXIT(
        {
            install_crash_reporter(dir);
            common::fatal("test", message);
        },
        ::testing::ExitedWithCode(1), "");
    const auto record = read_record(dir_.path());
    EXPECT_EQ(record["message"], message);
    EXPECT_EQ(record["threadName"], "main");
}

// An exception that leaves a thread's function calls std::terminate, whose hook rethrows it to
// find its text. The thrown 42 matches none of the typed handlers, so the hook's preset message
// stays.
TEST_F(CrashRecord, UncaughtExceptionsGiveTheirTextOrTheNoTextMessage) {
    struct Case {
        const char* name;
        void (*raise)();
        const char* message;
    };
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("engine state impossible"); }, "engine state impossible"},
        {"int", [] { throw 42; }, "panic payload is not a string"},
    };
    // Both cases use the same directory: the record is opened with truncation, so the second
    // child's record replaces the first. The parent never installs the hook, so each child
    // installs its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = dir_.path().string();
        EXPECT_EXIT(
            {
                install_crash_reporter(dir);
                std::thread([raise = c.raise] { raise(); }).join();
            },
            ::testing::ExitedWithCode(1), "");
        const auto record = read_record(dir_.path());
        EXPECT_EQ(record["message"], c.message);
        // The terminate hook has no source location to pass on, unlike a direct fatal call.
        EXPECT_TRUE(record["location"].is_null());
        // A plain thread has no name of its own.
        EXPECT_TRUE(record["threadName"].is_null());
    }
}

// Status 3 is kept for a path that is unexpectedly set, so that this cannot be mistaken for the
// expected status 1. The hook is installed even without a directory, and only the writing is
// skipped.
TEST_F(CrashRecord, WithoutADirectoryNothingIsWrittenAndTheStatusIsStillOne) {
    EXPECT_EXIT(
        {
            install_crash_reporter(std::nullopt);
            if (crash_path()) ::_exit(3);
            common::fatal("test", "no record");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The hook is installed once, but each call with a directory replaces the path, so "second"
// displaces "first" and the final call without one changes nothing.
TEST_F(CrashRecord, TheLaterDirectoryWinsAndNoDirectoryKeepsIt) {
    const fs::path first = dir_.path() / "first";
    // Missing directories are created by the first record.
    const fs::path second = dir_.path() / "second" / "deeper";
    EXPECT_EXIT(
        {
            install_crash_reporter(first.string());
            install_crash_reporter(second.string());
            install_crash_reporter(std::nullopt);
            common::fatal("test", "which directory");
        },
        ::testing::ExitedWithCode(1), "");
    // Installing only stores the path. Directories are created when a record is written, so the
    // replaced one never comes into being.
    EXPECT_FALSE(fs::exists(first / kCrashFileName));
    EXPECT_EQ(read_record(second)["message"], "which directory");
}

// Static destructors would run under the engine's live threads: the process ends without them.
TEST_F(CrashRecord, StaticDestructorsDoNotRun) {
    const std::string dir = dir_.path().string();
    // The child's memory is lost with it, so a file is the only trace a destructor could leave for
    // the parent.
    const std::string marker = (dir_.path() / "destructor-ran").string();
    EXPECT_EXIT(
        {
            struct Marker {
                std::string path;
                // Would run on a normal exit, as the object is static and already constructed when
                // the fatal error is raised; _exit skips it.
                ~Marker() { std::ofstream(path) << "ran"; }
            };
            static Marker marker_object{marker};
            install_crash_reporter(dir);
            common::fatal("test", "static state");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(read_record(dir_.path())["message"], "static state");
}

// Several threads failing at once: the first one writes its record, the others end at once.
TEST_F(CrashRecord, ConcurrentFatalErrorsLeaveOneWholeRecord) {
    // One thread wins the atomic exchange in the crash path and writes. Those that lose it sleep
    // for up to 500 × 10 ms, about 5 seconds, which leaves the winner time to finish and end the
    // whole process, so the joins are not expected to return.
    const std::string dir = dir_.path().string();
    EXPECT_EXIT(
        {
            install_crash_reporter(dir);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([i] { common::fatal("test", fmt::format("thread {} failed", i)); });
            }
            for (auto& t : threads) t.join();
        },
        ::testing::ExitedWithCode(1), "");
    const auto record = read_record(dir_.path());
    // Which thread wins is not fixed, so only the common start of the message is checked; parsing
    // the record has already shown that it is whole.
    EXPECT_TRUE(record["message"].get<std::string>().starts_with("thread "));
}

// Needs no dying child, since the formatting depends only on its argument. Absent values appear as
// null instead of being left out, so the five keys are there in every record.
TEST(CrashRecordJson, ExactLineForKnownValues) {
    // The initialisers follow the struct's order, with the time last, while the JSON line puts the
    // time first.
    CrashInfo info{"bad \"x\"\t", std::nullopt, std::nullopt, "frame 0\nframe 1", 1700000000123};
    EXPECT_EQ(crash_record_json(info),
              "{\"timestampMs\":1700000000123,\"threadName\":null,\"message\":\"bad \\\"x\\\"\\t\","
              "\"location\":null,\"backtrace\":\"frame 0\\nframe 1\"}\n");
}

}  // namespace
}  // namespace vpn_stack::crash_record
