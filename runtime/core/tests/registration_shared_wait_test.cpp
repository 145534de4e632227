// Several waits on one registration and direction: each keeps its own waker, so a dropped
// wait (the loser of a `select`) neither erases nor replaces the waker of another.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::CountingWaker;
using testing::on_fresh_thread;

TEST(RegistrationSharedWaits, NoWaitStealsOrErasesAnother) {
    struct Case {
        const char* name;
        bool same_task;   // both waits polled for one task (two stages of one pump)
        bool drop_first;  // the first wait is dropped before the event
        int first_wakes;
        int second_wakes;
    };
    const Case cases[] = {
        {"one task, first dropped", true, true, 1, 1},
        {"two tasks, both kept", false, false, 1, 1},
        {"two tasks, first dropped", false, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_fresh_thread([&c] {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
            auto run = [](const Case& cs, int reader, int writer) -> Task<std::pair<int, int>> {
                auto reg = Registration::register_fd(reader);
                EXPECT_TRUE(reg);
                co_await yield_now();
                reg->clear_ready(Interest::Read);
                CountingWaker first_task;
                CountingWaker second_task;
                Context first_cx{first_task.waker()};
                Context second_cx{cs.same_task ? first_task.waker() : second_task.waker()};
                std::optional<Readiness> first(reg->ready(Interest::Read));
                Readiness second = reg->ready(Interest::Read);
                EXPECT_TRUE(first->poll(first_cx).is_pending());
                EXPECT_TRUE(second.poll(second_cx).is_pending());
                if (cs.drop_first) {
                    first.reset();
                }
                EXPECT_EQ(::write(writer, "x", 1), 1);
                co_await yield_now();
                co_await yield_now();
                EXPECT_TRUE(second.poll(second_cx).is_ready());
                co_return std::pair{first_task.count(), second_task.count()};
            };
            const auto [first_wakes, second_wakes] = block_on(run(c, fds[0], fds[1]));
            if (c.same_task) {
                EXPECT_GE(first_wakes, 1);
            } else {
                EXPECT_EQ(first_wakes, c.first_wakes);
                EXPECT_EQ(second_wakes, c.second_wakes);
            }
            ::close(fds[0]);
            ::close(fds[1]);
        });
    }
}

// A wait that is polled again after a spurious wake keeps one entry, and once it is gone
// a later event wakes nobody.
TEST(RegistrationSharedWaits, RepolledWaitKeepsOneEntryAndLeavesNothingBehind) {
    on_fresh_thread([] {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        auto run = [](int reader, int writer) -> Task<int> {
            auto reg = Registration::register_fd(reader);
            co_await yield_now();
            reg->clear_ready(Interest::Read);
            CountingWaker task;
            Context cx{task.waker()};
            {
                Readiness wait = reg->ready(Interest::Read);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_TRUE(wait.poll(cx).is_pending());
                }
            }
            EXPECT_EQ(::write(writer, "x", 1), 1);
            co_await yield_now();
            co_await yield_now();
            co_return task.count();
        };
        EXPECT_EQ(block_on(run(fds[0], fds[1])), 0);
        ::close(fds[0]);
        ::close(fds[1]);
    });
}

}  // namespace
}  // namespace runtime
