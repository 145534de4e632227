// The event loop: spawning, the per-turn budget, stopping, deferred wakes, cross-thread
// wakes and the thread start routine.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::ManualFuture;
using testing::ManualState;
using testing::on_fresh_thread;

Task<int> answer() { co_return 42; }

TEST(RuntimeLoop, BlockOnReturnsTheTaskValue) {
    on_fresh_thread([] { EXPECT_EQ(block_on(answer()), 42); });
}

Task<void> mark(bool& polled) {
    polled = true;
    co_return;
}

// A stop requested before run makes it return at once, with the task still in the table. After
// prepare_for_run the same task is polled, ahead of the stopper because it was spawned first, and
// both leave the table.
TEST(RuntimeLoop, RunWithStopFlagSetReturnsWithoutPolling) {
    on_fresh_thread([] {
        bool polled = false;
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.spawn(mark(polled));
        stop_current_thread_runtime();
        rt.run();
        EXPECT_FALSE(polled);
        EXPECT_EQ(rt.task_count(), 1u);

        // Takes back the earlier stop request; otherwise the second run would return without
        // polling too.
        rt.prepare_for_run();
        auto stopper = []() -> Task<void> {
            stop_current_thread_runtime();
            co_return;
        };
        rt.spawn(stopper());
        rt.run();
        EXPECT_TRUE(polled);
        EXPECT_EQ(rt.task_count(), 0u);
    });
}

// Counts loop turns: deferred to the end of every turn, it re-defers itself.
class TurnCounter final : public WakeTarget {
public:
    void wake() noexcept override {
        ++turns;
        defer_wake(Waker(this_ref()));
    }
    int turns = 0;

private:
    WakeTarget* this_ref() {
        // A Waker built from a raw pointer takes over one reference, so one is added before each
        // new Waker is made.
        retain();
        return this;
    }
};

// Tasks record the turn count at their poll. The first 4096 see 0, the deferred wake at the end of
// that turn raises it to 1, and the remaining 4 of the 4100 see 1.
TEST(RuntimeLoop, BudgetPolls4096TasksPerTurnAndTheRestNextTurn) {
    on_fresh_thread([] {
        constexpr int kTasks = 4100;
        SingleThreadRuntime& rt = thread_runtime_init();
        auto* counter = new TurnCounter;
        // Takes over the reference created by new, so the counter needs no delete.
        Waker counter_waker(counter);
        rt.defer_wake(counter_waker);

        std::vector<int> turn_of_poll;
        auto task = [](TurnCounter& c, std::vector<int>& out) -> Task<void> {
            out.push_back(c.turns);
            // The last task to be polled stops the loop, which the counter would otherwise keep
            // turning.
            if (out.size() == kTasks) {
                stop_current_thread_runtime();
            }
            co_return;
        };
        for (int i = 0; i < kTasks; ++i) {
            rt.spawn(task(*counter, turn_of_poll));
        }
        rt.prepare_for_run();
        rt.run();

        ASSERT_EQ(turn_of_poll.size(), static_cast<std::size_t>(kTasks));
        EXPECT_EQ(std::count(turn_of_poll.begin(), turn_of_poll.end(), 0), 4096);
        EXPECT_EQ(std::count(turn_of_poll.begin(), turn_of_poll.end(), 1), 4);
    });
}

// The loop is not run, so no task finishes and no slot is freed: indices 0 to 63 fill the first 64
// slots, and index 64 forces the doubling.
TEST(RuntimeLoop, SixtyFifthSpawnGrowsTheSlotsTo128) {
    on_fresh_thread([] {
        SingleThreadRuntime& rt = thread_runtime_init();
        ManualState never;
        auto wait_forever = [](ManualState& s) -> Task<void> { co_await ManualFuture(s); };
        EXPECT_EQ(rt.task_capacity(), 64u);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(rt.spawn(wait_forever(never)).index, i);
        }
        EXPECT_EQ(rt.task_capacity(), 64u);
        EXPECT_EQ(rt.spawn(wait_forever(never)).index, 64);
        EXPECT_EQ(rt.task_capacity(), 128u);
    });
}

// Where spawn ends the process on a full table, try_spawn hands the same text back as an error and
// leaves the capacity at its limit.
TEST(RuntimeLoop, FullTaskTableRefusesTheSpawn) {
    on_fresh_thread([] {
        SingleThreadRuntime& rt = thread_runtime_init();
        auto nothing = []() -> Task<void> { co_return; };
        for (std::size_t i = 0; i < kMaxSlots; ++i) {
            ASSERT_TRUE(rt.try_spawn(nothing()));
        }
        auto refused = rt.try_spawn(nothing());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "future has enough space");
        EXPECT_EQ(rt.task_capacity(), kMaxSlots);
    });
}

// Ready tasks run in the order they were queued, and a yield puts the task behind those already
// waiting: a1, then b, then a2.
TEST(RuntimeLoop, YieldLetsOtherReadyTasksRunFirst) {
    on_fresh_thread([] {
        std::vector<std::string> trace;
        auto yielder = [](std::vector<std::string>& t) -> Task<void> {
            t.push_back("a1");
            co_await yield_now();
            t.push_back("a2");
            stop_current_thread_runtime();
        };
        auto other = [](std::vector<std::string>& t) -> Task<void> {
            t.push_back("b");
            co_return;
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.spawn(yielder(trace));
        rt.spawn(other(trace));
        rt.run();
        EXPECT_EQ(trace, (std::vector<std::string>{"a1", "b", "a2"}));
    });
}

TEST(RuntimeLoop, CrossThreadWakeEndsABlockedPoll) {
    std::atomic<pid_t> loop_tid{0};
    std::atomic<bool> released{false};
    std::shared_ptr<std::optional<Waker>> parked = std::make_shared<std::optional<Waker>>();
    // Stored after the waker is in its slot, so a thread that reads true also sees the finished
    // waker and the loop_tid set before it.
    std::atomic<bool> parked_ready{false};

    std::thread loop([&] {
        loop_tid = testing::current_tid();
        auto waits = [](std::atomic<bool>& flag, std::shared_ptr<std::optional<Waker>> slot,
                        std::atomic<bool>& published) -> Task<void> {
            co_await poll_fn<std::monostate>([&](Context& cx) -> Poll<std::monostate> {
                if (flag.load()) {
                    return std::monostate{};
                }
                // The slot is filled once only; later polls leave it alone, so the other thread
                // can use it without a lock.
                if (!published.load()) {
                    slot->emplace(cx.waker);
                    published.store(true);
                }
                return pending;
            });
            stop_current_thread_runtime();
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.spawn(waits(released, parked, parked_ready));
        rt.run();
    });

    while (!parked_ready.load()) {
        std::this_thread::yield();
    }
    // No timers and no ready tasks: the loop goes to sleep in epoll_pwait2.
    testing::wait_until_sleeping(loop_tid.load());
    // The flag must be set before the wake: a task woken first could still read false, return
    // pending and get no second wake.
    released = true;
    (*parked)->wake();
    loop.join();
    SUCCEED();
}

TEST(RuntimeLoop, ManyCrossThreadWakesAllReachTheirTasks) {
    constexpr int kTasks = 200;
    struct Shared {
        // Guards wakers while the loop thread is adding to it.
        std::mutex mu;
        std::vector<Waker> wakers;
        std::atomic<int> finished{0};
        std::atomic<bool> go{false};
    } shared;

    std::thread loop([&] {
        auto task = [](Shared& s) -> Task<void> {
            // Lives in the coroutine frame and so survives from poll to poll, which keeps a
            // repeated poll from adding a second waker.
            bool registered = false;
            co_await poll_fn<std::monostate>([&](Context& cx) -> Poll<std::monostate> {
                if (s.go.load()) {
                    return std::monostate{};
                }
                if (!registered) {
                    std::lock_guard lock(s.mu);
                    s.wakers.push_back(cx.waker);
                    registered = true;
                }
                return pending;
            });
            // fetch_add returns the value before the addition, so exactly one task, the one that
            // reads 199, requests the stop.
            if (s.finished.fetch_add(1) + 1 == kTasks) {
                stop_current_thread_runtime();
            }
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        for (int i = 0; i < kTasks; ++i) {
            rt.spawn(task(shared));
        }
        rt.run();
    });

    for (;;) {
        // The lock is released at the end of each round, which lets the loop thread add its wakers
        // in between.
        std::lock_guard lock(shared.mu);
        if (shared.wakers.size() == kTasks) {
            break;
        }
    }
    // Set before the first wake, for a task that still read false would wait again with nobody
    // left to wake it.
    shared.go = true;
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&shared, t] {
            // Thread t takes every fourth waker, so thread 1 wakes 1, 5, 9 up to 197, and the four
            // threads make 50 wakes each. The vector no longer grows by now, so they read it
            // without the lock.
            for (int i = t; i < kTasks; i += 4) {
                shared.wakers[static_cast<std::size_t>(i)].wake();
            }
        });
    }
    for (auto& w : wakers) {
        w.join();
    }
    loop.join();
    EXPECT_EQ(shared.finished.load(), kTasks);
}

TEST(RuntimeLoop, ThreadStartRoutineBlocksSignalsAndRunsTheRoot) {
    bool root_ran = false;
    bool sigusr1_blocked = false;
    std::thread t([&] {
        run_runtime_thread("test-runtime", [&]() -> Task<void> {
            // The coroutine gets the flags as reference parameters, which are kept in its frame;
            // captures would belong to this temporary lambda, which is gone before the task is
            // polled.
            return [](bool& ran, bool& blocked) -> Task<void> {
                sigset_t mask;
                // With a null set the call changes nothing and only reads the thread's current
                // mask.
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                blocked = sigismember(&mask, SIGUSR1) == 1;
                ran = true;
                stop_current_thread_runtime();
                co_return;
            }(root_ran, sigusr1_blocked);
        });
    });
    t.join();
    EXPECT_TRUE(root_ran);
    EXPECT_TRUE(sigusr1_blocked);
}

TEST(RuntimeLoop, ThreadExitDropsTasksStillPending) {
    // Lives outside the thread, because it is written to when the thread's runtime is torn down
    // and read after that.
    ManualState never;
    on_fresh_thread([&] {
        auto waiter = [](ManualState& s) -> Task<void> { co_await ManualFuture(s); };
        auto stop_soon = []() -> Task<void> {
            co_await yield_now();
            stop_current_thread_runtime();
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.spawn(waiter(never));
        rt.spawn(stop_soon());
        rt.run();
        // The waiter was spawned first and so had its one poll before the stop; nothing wakes it
        // afterwards.
        EXPECT_EQ(never.polls, 1);
        EXPECT_FALSE(never.destroyed);
    });
    // Checked once the thread has ended: stopping the loop left the task alive, and the exit of
    // the thread destroyed it.
    EXPECT_TRUE(never.destroyed);
}

}  // namespace
}  // namespace runtime
