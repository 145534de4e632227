// Timers and time: sleeps, the timer queue with equal deadlines, and the time arithmetic.

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::CountingWaker;
using testing::on_fresh_thread;

// A zero sleep is ready without waiting, and the empty queue shows that it left no entry behind.
TEST(Sleep, ZeroCompletesOnFirstPollWithoutATimer) {
    on_fresh_thread([] {
        CountingWaker w;
        Context cx{w.waker()};
        Sleep s = sleep(0ns);
        EXPECT_TRUE(s.poll(cx).is_ready());
        EXPECT_EQ(thread_runtime_init().timers().len(), 0u);
    });
}

TEST(Sleep, CompletesNoEarlierThanItsDuration) {
    on_fresh_thread([] {
        auto task = []() -> Task<Duration> {
            // Read inside the task, right before the sleep, so time spent creating and spawning
            // the task is not counted.
            const Time start = now();
            co_await sleep(20ms);
            co_return now().duration_since_time(start);
        };
        // Only the lower bound is checked, since a loaded machine may wake the task late.
        EXPECT_GE(block_on(task()), 20ms);
        EXPECT_EQ(thread_runtime_init().timers().len(), 0u);
    });
}

TEST(Sleep, RepeatedPollsKeepOneTimerEntry) {
    on_fresh_thread([] {
        CountingWaker first;
        CountingWaker second;
        Context cx1{first.waker()};
        Context cx2{second.waker()};
        auto& timers = thread_runtime_init().timers();
        // An hour keeps the deadline far beyond the test, so the entry fires only when the test
        // makes it.
        Sleep s = sleep(1h);
        EXPECT_TRUE(s.poll(cx1).is_pending());
        EXPECT_TRUE(s.poll(cx2).is_pending());
        EXPECT_EQ(timers.len(), 1u);
        // the entry now holds the second waker: firing it wakes only that one
        timers.fire_due(Time{UINT64_MAX, 0});
        // The second poll replaced the waker in the existing entry, so the first one is never
        // woken.
        EXPECT_EQ(first.count(), 0);
        EXPECT_EQ(second.count(), 1);
    });
}

TEST(Sleep, DestroyingAPendingSleepRemovesItsTimer) {
    on_fresh_thread([] {
        auto task = []() -> Task<std::size_t> {
            // the long sleep loses the race and is destroyed when select completes
            auto winner = co_await select(sleep(1h), sleep(1ms));
            EXPECT_EQ(winner.index(), 1u);
            // The length is read while the task is still running, right after select completes, so
            // the hour-long sleep must be gone by then and not merely when the task's frame is
            // destroyed.
            co_return thread_runtime_init().timers().len();
        };
        EXPECT_EQ(block_on(task()), 0u);
    });
}

TEST(Sleep, DestroyingASuspendedTaskReleasesItsTimer) {
    on_fresh_thread([] {
        CountingWaker w;
        Context cx{w.waker()};
        // The sleep is a temporary in the coroutine frame, so destroying the suspended task
        // destroys it and takes its entry off the queue.
        auto sleeper = []() -> Task<void> { co_await sleep(1h); };
        auto& timers = thread_runtime_init().timers();
        {
            Task<void> task = sleeper();
            EXPECT_TRUE(task.poll(cx).is_pending());
            EXPECT_EQ(timers.len(), 1u);
        }
        EXPECT_EQ(timers.len(), 0u);
    });
}

TEST(TimerQueue, EqualDeadlinesWakeEverySleeper) {
    TimerQueue timers;
    CountingWaker a;
    CountingWaker b;
    const Time deadline{5, 0};
    // Only a's key is kept, because only a's entry is refreshed. It has to tell the two entries
    // apart although their deadlines are equal.
    const TimerKey ka = timers.insert(deadline, a.waker());
    timers.insert(deadline, b.waker());
    // a refreshes its own entry; b's stays
    timers.refresh(ka, a.waker());
    EXPECT_EQ(timers.len(), 2u);
    // One nanosecond before the deadline nothing may fire.
    timers.fire_due(Time{4, 999'999'999});
    EXPECT_EQ(a.count() + b.count(), 0);
    // A deadline equal to the given time counts as due, and both entries fire in this one call.
    timers.fire_due(deadline);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(b.count(), 1);
    EXPECT_EQ(timers.len(), 0u);
}

TEST(TimerQueue, TwoTasksSleepingToTheSameDeadlineBothFinish) {
    on_fresh_thread([] {
        // Both sleeps are given one deadline by polling them in the same instant through
        // the queue itself: two tasks wait on entries with an identical key deadline.
        auto& timers = thread_runtime_init().timers();
        const Time deadline = now().add_duration(5ms).value();
        // A plain int is enough, because both tasks run on this thread.
        int finished = 0;
        auto waiter = [](TimerQueue& q, Time d, int& done) -> Task<void> {
            // Makes sure that a repeated poll does not add a second entry for the same waiter.
            bool inserted = false;
            co_await poll_fn<std::monostate>([&](Context& cx) -> Poll<std::monostate> {
                // The clock is checked before inserting. A poll after the deadline finishes at
                // once, whether the timer woke the task or the deadline passed before its first
                // poll.
                if (now() >= d) {
                    return std::monostate{};
                }
                if (!inserted) {
                    q.insert(d, cx.waker);
                    inserted = true;
                }
                return pending;
            });
            // The last waiter to finish stops the runtime; stopping at the first would let run()
            // return with the other unfinished.
            if (++done == 2) {
                stop_current_thread_runtime();
            }
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.spawn(waiter(timers, deadline, finished));
        rt.spawn(waiter(timers, deadline, finished));
        rt.run();
        EXPECT_EQ(finished, 2);
    });
}

TEST(Time, Arithmetic) {
    struct AddCase {
        Time base;
        Duration d;
        std::optional<Time> expected;
    };
    // Nanoseconds carry into seconds: 1.5 s plus 700 ms gives 1200 ms of fraction, hence 2 s and
    // 200 ms. At the largest second count the fraction may still grow to 999,999,999, but a carry
    // overflows and gives nullopt.
    const AddCase adds[] = {
        {{1, 500'000'000}, 700ms, Time{2, 200'000'000}},
        {{0, 0}, 0ns, Time{0, 0}},
        {{UINT64_MAX, 0}, 999'999'999ns, Time{UINT64_MAX, 999'999'999}},
        {{UINT64_MAX, 1}, 999'999'999ns, std::nullopt},
        {{UINT64_MAX, 0}, 1s, std::nullopt},
    };
    for (const auto& c : adds) {
        EXPECT_EQ(c.base.add_duration(c.d), c.expected);
    }

    struct SinceCase {
        Time later;
        Time earlier;
        Duration expected;
    };
    // The first case borrows a second: 2 s 100 ns minus 1 s 200 ns is 999,999,900 ns. When
    // `earlier` is in fact the later time, the result is zero rather than negative.
    const SinceCase sinces[] = {
        {{2, 100}, {1, 200}, 999'999'900ns},
        {{1, 0}, {1, 0}, 0ns},
        {{1, 0}, {2, 0}, 0ns},
    };
    for (const auto& c : sinces) {
        EXPECT_EQ(c.later.duration_since_time(c.earlier), c.expected);
    }
}

TEST(Time, NowNeverGoesBack) {
    Time previous = Time::now();
    for (int i = 0; i < 1000; ++i) {
        const Time t = Time::now();
        // Equal readings are allowed, since two calls may fall within one clock step.
        EXPECT_GE(t, previous);
        previous = t;
    }
}

}  // namespace
}  // namespace runtime
