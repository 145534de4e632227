// Conditions that end the process, with the texts the logs must show.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::CountingWaker;

TEST(FatalDeathTest, BrokenPreconditionsEndTheProcess) {
    // The threadsafe style starts the test binary afresh for the dying child instead of only
    // forking, so threads of the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*run)();
        const char* text;
    };
    const Case cases[] = {
        {"full task table", [] {
             auto nothing = []() -> Task<void> { co_return; };
             // Nothing runs the loop, so spawned tasks keep their slots; the inclusive bound tries
             // one spawn more than kMaxSlots, and that last one must die.
             for (std::size_t i = 0; i <= kMaxSlots; ++i) {
                 spawn(nothing());
             }
         }, "future has enough space"},
        {"wake index out of range", [] { thread_runtime_init().wake_system()->wake(65536); },
         "index 65536 out of range: 65536"},
        {"readiness of a freed entry", [] {
             int fds[2];
             ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
             auto reg = Registration::register_fd(fds[0]);
             const auto token = reg->token();
             // The token copied above outlives the entry it names.
             reg->deregister();
             CountingWaker w;
             Context cx{w.waker()};
             (void)thread_runtime_init().registrations().poll_ready(token, Interest::Read, cx);
         }, "invalid key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case runs in a child process, so a filled table cannot leak into the next case; the
        // text is matched as a pattern in the child's error output.
        EXPECT_DEATH(c.run(), c.text);
    }
}

}  // namespace
}  // namespace runtime
