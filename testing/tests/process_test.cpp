/*
 * Runs small real programs to check that a child is reaped with its owner, that status and output
 * arrive, and that arguments pass through the shell unchanged.
 */
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

TEST(ChildProcessTest, DestructorStopsAndReapsTheChild) {
    pid_t pid = -1;
    {
        auto child = ChildProcess::start({"sleep", "30"});
        ASSERT_TRUE(child.has_value()) << child.error().message;
        // Copied out because the child object is gone when the pid is probed after the block.
        pid = child->pid();
        EXPECT_TRUE(child->running());
    }
    // Reaped: the pid no longer names a process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcessTest, ExitStatusAndOutputFile) {
    testing_support::TempDir dir;
    auto out = (dir.path() / "out.txt").string();
    auto child = ChildProcess::start({"sh", "-c", "echo hello; exit 3"}, {.output_path = out});
    ASSERT_TRUE(child.has_value());
    auto status = child->wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // wait_exit returns the raw wait status, so the 3 has to be extracted.
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_TRUE(std::filesystem::file_size(out) > 0);
}

TEST(RunCommandTest, QuotesArgumentsLiterally) {
    // The space and the quote would split or break an unquoted command line.
    auto result = testing_support::run_command({"printf", "%s", "a'b c"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->output, "a'b c");
}

}  // namespace
