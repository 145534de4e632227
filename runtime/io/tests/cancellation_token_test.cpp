// CancellationToken: waits that are dropped before the token is cancelled leave nothing
// behind in it (a long-lived token, such as a worker's network generation, is raced by every
// connection's header read), moved waits keep their place, and cancelling wakes each
// remaining wait once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/io/cancellation_token.hpp"

namespace runtime {
namespace {

struct TargetCounts {
    std::atomic<int> wakes{0};
    std::atomic<int> destroyed{0};
};

// A wake target that counts its wakes and tells when its last waker is gone.
class CountedTarget final : public WakeTarget {
public:
    explicit CountedTarget(TargetCounts& counts) : counts_(counts) {}
    void wake() noexcept override { counts_.wakes.fetch_add(1); }

private:
    ~CountedTarget() override { counts_.destroyed.fetch_add(1); }
    TargetCounts& counts_;
};

bool poll_pending(CancellationToken::Wait& wait, const Waker& waker) {
    Context cx{waker};
    return wait.poll(cx).is_pending();
}

TEST(CancellationToken, DroppedWaitsReleaseTheirWakers) {
    constexpr int kWaits = 1000;
    CancellationToken token;
    TargetCounts counts;
    for (int i = 0; i < kWaits; ++i) {
        Waker waker(new CountedTarget(counts));
        auto wait = token.wait_cancelled();
        ASSERT_TRUE(poll_pending(wait, waker));
        ASSERT_TRUE(poll_pending(wait, waker));  // a spurious poll keeps one waker
    }
    // Every task's waker is gone with its wait: the token holds none of them.
    EXPECT_EQ(counts.destroyed.load(), kWaits);
    token.cancel();
    EXPECT_EQ(counts.wakes.load(), 0);
}

TEST(CancellationToken, CancelWakesEachPendingWaitOnceAndLaterPollsAreReady) {
    CancellationToken token;
    TargetCounts first_counts, second_counts, dropped_counts;
    Waker first(new CountedTarget(first_counts));
    Waker second(new CountedTarget(second_counts));
    Waker dropped(new CountedTarget(dropped_counts));

    auto a = token.wait_cancelled();
    auto b = token.wait_cancelled();
    ASSERT_TRUE(poll_pending(a, first));
    ASSERT_TRUE(poll_pending(b, first));
    ASSERT_TRUE(poll_pending(b, second));  // the latest waker replaces the earlier one
    {
        auto c = token.wait_cancelled();
        ASSERT_TRUE(poll_pending(c, dropped));
    }
    // A wait moved after it was polled keeps its place in the token.
    std::optional<CancellationToken::Wait> moved;
    moved.emplace(std::move(a));

    token.cancel();
    token.cancel();
    EXPECT_EQ(first_counts.wakes.load(), 1);
    EXPECT_EQ(second_counts.wakes.load(), 1);
    EXPECT_EQ(dropped_counts.wakes.load(), 0);
    EXPECT_FALSE(poll_pending(*moved, first));
    EXPECT_FALSE(poll_pending(b, second));
    auto late = token.wait_cancelled();
    EXPECT_FALSE(poll_pending(late, first));
}

TEST(CancellationToken, AWaitOutlivingItsTokenHandleIsStillWoken) {
    TargetCounts counts;
    Waker waker(new CountedTarget(counts));
    std::optional<CancellationToken::Wait> wait;
    {
        CancellationToken token;
        wait.emplace(token.wait_cancelled());
        ASSERT_TRUE(poll_pending(*wait, waker));
        CancellationToken copy = token;
        copy.cancel();
    }
    EXPECT_EQ(counts.wakes.load(), 1);
    EXPECT_FALSE(poll_pending(*wait, waker));
}

}  // namespace
}  // namespace runtime
