// Tasks driven by hand: how polls reach the leaf, when the coroutine resumes, and what
// destroying a suspended task takes with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/future.hpp"
#include "runtime/task.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::CountingWaker;
using testing::ManualFuture;
using testing::ManualState;

// The leaf yields 7, so the task returns 14. `resumes` counts how often the body gets past the
// co_await, which is separate from how often the task or the leaf is polled.
Task<int> await_leaf(ManualState& leaf, int& resumes) {
    int v = co_await ManualFuture(leaf, 7);
    ++resumes;
    co_return v * 2;
}

TEST(Task, SpuriousWakeRepollsTheLeafWithoutResuming) {
    CountingWaker w;
    Context cx{w.waker()};
    ManualState leaf;
    int resumes = 0;
    Task<int> task = await_leaf(leaf, resumes);

    EXPECT_TRUE(task.poll(cx).is_pending());
    EXPECT_TRUE(task.poll(cx).is_pending());  // nothing happened: a spurious wake
    EXPECT_EQ(leaf.polls, 2);
    EXPECT_EQ(resumes, 0);
    // The waker stored by the leaf matches the one given to the outermost poll, so waking it would
    // reach whoever drives the task.
    ASSERT_TRUE(leaf.waker);
    EXPECT_TRUE(leaf.waker->will_wake(w.waker()));

    leaf.ready = true;
    auto done = task.poll(cx);
    ASSERT_TRUE(done.is_ready());
    EXPECT_EQ(done.take(), 14);
    EXPECT_EQ(resumes, 1);
}

// The child task is a temporary inside the co_await expression, so it lives in the parent's frame
// for as long as the parent is suspended on it.
Task<int> parent_of(ManualState& leaf, int& resumes, std::vector<std::string>& trace) {
    trace.push_back("parent start");
    int v = co_await await_leaf(leaf, resumes);
    trace.push_back("parent end");
    co_return v + 1;
}

TEST(Task, ChildTaskBecomesTheLeafOfItsParent) {
    CountingWaker w;
    Context cx{w.waker()};
    ManualState leaf;
    int resumes = 0;
    std::vector<std::string> trace;
    Task<int> task = parent_of(leaf, resumes, trace);

    EXPECT_TRUE(task.poll(cx).is_pending());
    EXPECT_TRUE(task.poll(cx).is_pending());
    // Two polls of the parent reach the leaf twice, yet the parent's body has run only up to its
    // co_await.
    EXPECT_EQ(trace, std::vector<std::string>{"parent start"});
    EXPECT_EQ(leaf.polls, 2);

    leaf.ready = true;
    auto done = task.poll(cx);
    ASSERT_TRUE(done.is_ready());
    // The leaf's 7 is doubled to 14 by the child, and the parent adds 1.
    EXPECT_EQ(done.take(), 15);
    EXPECT_EQ(trace, (std::vector<std::string>{"parent start", "parent end"}));
}

Task<int> ready_chain() {
    int sum = 0;
    for (int i = 0; i < 1000; ++i) {
        // The state is declared before the future that points to it, because the future's
        // destructor still writes `destroyed` into it. The temporary future ends with its
        // statement, before `s` does.
        ManualState s;
        s.ready = true;
        sum += co_await ManualFuture(s, 1);
    }
    co_return sum;
}

TEST(Task, ReadyLeavesDoNotSuspend) {
    CountingWaker w;
    Context cx{w.waker()};
    Task<int> task = ready_chain();
    // A single poll has to carry the body through all 1000 awaits; one suspension on a ready leaf
    // would make this result pending.
    auto done = task.poll(cx);
    ASSERT_TRUE(done.is_ready());
    EXPECT_EQ(done.take(), 1000);
}

// Sets its flag on destruction, which shows whether a local inside a coroutine frame was really
// destroyed.
struct DropFlag {
    bool* flag;
    ~DropFlag() { *flag = true; }
};

Task<void> holds_local_and_waits(ManualState& leaf, bool& local_dropped, bool& continued) {
    // Constructed before the await, so it is alive in the frame while the task is suspended.
    DropFlag guard{&local_dropped};
    co_await ManualFuture(leaf);
    continued = true;
}

// Both levels write the same `continued` flag, so a false value proves that neither body went on
// after its await.
Task<void> outer_waits_on_child(ManualState& leaf, bool& local_dropped, bool& continued) {
    co_await holds_local_and_waits(leaf, local_dropped, continued);
    continued = true;
}

TEST(Task, DestroyingASuspendedTaskDestroysTheWholeChain) {
    CountingWaker w;
    Context cx{w.waker()};
    ManualState leaf;
    bool local_dropped = false;
    bool continued = false;
    {
        // The task lives in an inner scope so that it is destroyed while suspended, with the leaf
        // state and both flags still there to be inspected afterwards.
        Task<void> task = outer_waits_on_child(leaf, local_dropped, continued);
        EXPECT_TRUE(task.poll(cx).is_pending());
        EXPECT_FALSE(leaf.destroyed);
    }
    EXPECT_TRUE(leaf.destroyed);
    EXPECT_TRUE(local_dropped);
    EXPECT_FALSE(continued);
}

// A task starts only at its first poll. Here the frame is destroyed before that, so neither the
// guard nor the leaf is ever constructed.
TEST(Task, NeverPolledTaskRunsNothing) {
    ManualState leaf;
    bool local_dropped = false;
    bool continued = false;
    { Task<void> task = holds_local_and_waits(leaf, local_dropped, continued); }
    EXPECT_EQ(leaf.polls, 0);
    EXPECT_FALSE(local_dropped);  // the body never started
}

TEST(Combinators, SelectTakesTheFirstReadyAndDropsTheOther) {
    struct Case {
        const char* name;
        bool a_ready;
        bool b_ready;
        // Index of the future expected to win, or nullopt when select should stay pending.
        std::optional<std::size_t> winner;
    };
    const Case cases[] = {
        {"neither", false, false, std::nullopt},
        {"only b", false, true, 1},
        {"only a", true, false, 0},
        {"both prefers a", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingWaker w;
        Context cx{w.waker()};
        ManualState a;
        ManualState b;
        a.ready = c.a_ready;
        b.ready = c.b_ready;
        {
            auto sel = select(ManualFuture(a, 1), ManualFuture(b, 2));
            auto p = sel.poll(cx);
            // An ASSERT, because the lines below read the value and must not run on a pending
            // result.
            ASSERT_EQ(p.is_ready(), c.winner.has_value());
            if (c.winner) {
                EXPECT_EQ(p.value().index(), *c.winner);
                // The two futures carry different values, 1 and 2, so a result stored under the
                // wrong index would show.
                EXPECT_EQ(*c.winner == 0 ? std::get<0>(p.value()) : std::get<1>(p.value()),
                          *c.winner == 0 ? 1 : 2);
            }
            // b is asked only when a is not ready
            EXPECT_EQ(b.polls, c.a_ready ? 0 : 1);
        }
        // Checked once the select and its result are gone: winner, loser and still pending futures
        // alike must have been destroyed. A moved-from ManualFuture holds no state, so moving one
        // into the select does not set the flag.
        EXPECT_TRUE(a.destroyed);
        EXPECT_TRUE(b.destroyed);
    }
}

// Each case takes three polls: none ready, one ready, both ready. The values stay in argument
// order whichever side ends first; only `finished_first` changes.
TEST(Combinators, JoinWaitsForBothAndRemembersWhichEndedFirst) {
    struct Case {
        const char* name;
        bool b_first;
        std::uint8_t expected_first;
    };
    for (const Case& c : {Case{"a first", false, 0}, Case{"b first", true, 1}}) {
        SCOPED_TRACE(c.name);
        CountingWaker w;
        Context cx{w.waker()};
        ManualState a;
        ManualState b;
        auto j = join(ManualFuture(a, 1), ManualFuture(b, 2));
        EXPECT_TRUE(j.poll(cx).is_pending());
        (c.b_first ? b : a).ready = true;
        // One side has finished, but join stays pending and has to keep that side's value until
        // the other is done.
        EXPECT_TRUE(j.poll(cx).is_pending());
        (c.b_first ? a : b).ready = true;
        auto p = j.poll(cx);
        ASSERT_TRUE(p.is_ready());
        EXPECT_EQ(p.value().first, 1);
        EXPECT_EQ(p.value().second, 2);
        EXPECT_EQ(p.value().finished_first, c.expected_first);
        // a finished future is not polled again
        EXPECT_EQ((c.b_first ? b : a).polls, 2);
    }
}

TEST(Combinators, JoinOfFuturesReadyInTheSamePollCountsTheFirstAsFirst) {
    CountingWaker w;
    Context cx{w.waker()};
    ManualState a;
    ManualState b;
    // Both are ready before the first poll, so no earlier poll can settle the order and the tie
    // goes to index 0.
    a.ready = b.ready = true;
    auto j = join(ManualFuture(a, 1), ManualFuture(b, 2));
    auto p = j.poll(cx);
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.value().finished_first, 0);
}

// The first two calls return pending and the third returns 42. The counter belongs to the caller
// and is captured by reference, so it must outlive the task.
Task<int> awaits_poll_fn(int& calls) {
    co_return co_await poll_fn<int>([&calls](Context&) -> Poll<int> {
        return ++calls < 3 ? Poll<int>(pending) : Poll<int>(42);
    });
}

TEST(Combinators, PollFnIsALeafLikeAnyOther) {
    CountingWaker w;
    Context cx{w.waker()};
    int calls = 0;
    Task<int> task = awaits_poll_fn(calls);
    // Each poll of the task calls the function once. It never stores the waker, so only these
    // direct polls move it forward.
    EXPECT_TRUE(task.poll(cx).is_pending());
    EXPECT_TRUE(task.poll(cx).is_pending());
    auto p = task.poll(cx);
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.take(), 42);
}

}  // namespace
}  // namespace runtime
