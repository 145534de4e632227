/*
 * Runs real system tools through run_program and checks what comes back: trimmed output on
 * success, or one message that names the command and the reason. Beyond the texts, the tests cover
 * what a child may inherit from the helper, namely environment and open descriptors, and how long
 * it may run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/white_space.hpp"
#include "helper_service/platform/program.hpp"

namespace helper_service::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, OutputsStatusesAndRefusals) {
    struct Case {
        ProgramRun run;
        bool ok;
        std::string text;
    };
    // A failing program is described by its error output, and by its standard output if the former
    // is empty. A relative path such as "sh" is refused, although a search of PATH could have
    // found it.
    const std::vector<Case> cases = {
        {{"/bin/echo", {" hello "}}, true, "hello"},
        {{"/bin/sh", {"-c", "echo out; echo '  err text ' >&2; exit 3"}}, false,
         "/bin/sh -c echo out; echo '  err text ' >&2; exit 3 failed: err text"},
        {{"/bin/sh", {"-c", "echo only-out; exit 1"}}, false, "/bin/sh -c echo only-out; exit 1 failed: only-out"},
        {{"sh", {"-c", "true"}}, false, "failed to run sh: program path must be absolute"},
        {{"/nonexistent/tool", {}}, false, "failed to run /nonexistent/tool: No such file or directory"},
        // Nothing of the helper's environment leaks into the program.
        {{"/usr/bin/env", {}, {{"ONLY", "this"}}}, true, "ONLY=this"},
        {{"/usr/bin/id", {"-u"}, {}, 65534, 65534}, true, "65534"},
    };
    for (const auto& c : cases) {
        auto result = run_program(c.run);
        ASSERT_EQ(result.has_value(), c.ok) << c.run.path << " " << (result ? *result : result.error().message);
        EXPECT_EQ(result ? *result : result.error().message, c.text);
    }
}

TEST(RunProgram, HelperDescriptorsDoNotReachTheProgram) {
    // The first descriptor closes itself on exec, but dup2 doesn't copy that flag. Descriptor 100
    // would therefore reach the child unless run_program keeps it back.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::dup2(opened, 100), 100);  // without close-on-exec
    ::close(opened);
    auto listing = run_program({"/bin/ls", {"/proc/self/fd"}});
    ::close(100);
    ASSERT_TRUE(listing) << listing.error().message;
    // 0, 1, 2 and the descriptor ls reads the directory with.
    EXPECT_EQ(common::split_white_space(*listing).size(), 4u) << *listing;
    // Looks for the number itself as well, since the count alone wouldn't tell which descriptor
    // got through.
    EXPECT_EQ(listing->find("100"), std::string::npos) << *listing;
}

TEST(RunProgram, HungProgramIsKilledAtItsTimeout) {
    // The child closes its outputs and keeps running: the deadline must hold for its exit too.
    for (const char* script : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
        // The limit of 200 ms is far below the 30 s sleep, so a normal exit can't be mistaken for
        // a timeout. In the second script the outputs close at once, and waiting only for their
        // end would miss the deadline.
        auto result = run_program({"/bin/sh", {"-c", script}, {}, std::nullopt, std::nullopt, 200ms});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, std::string("/bin/sh -c ") + script + " timed out after 200 ms");
    }
}

}  // namespace
}  // namespace helper_service::platform
