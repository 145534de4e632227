// Two connections on one worker: a direction whose source and sink never block must leave
// room for the other tasks of its worker instead of running until it ends.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/io/abort_signal.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::on_fresh_thread;

// The loop length has to dwarf the share that the neighbour may see: the last check allows a
// tenth, so 10,000 of these 100,000 reads.
constexpr std::size_t kReads = 100'000;

// Always has one more byte at once, `total` times, then ends.
class BusySource final : public SourceStage {
public:
    BusySource(std::shared_ptr<std::size_t> reads, std::size_t total) : reads_(std::move(reads)), total_(total) {}
    Task<common::IoResult<PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override {
        // The counter doubles as the end condition, so a source built with a total of 0 ends on
        // its first call and writes nothing.
        if (*reads_ == total_) {
            co_return PumpProgress{0, true};
        }
        // Counted through the shared pointer, so the test and the neighbour task can watch
        // progress after the source has moved into the pump.
        ++*reads_;
        const std::uint8_t byte = 'x';
        writer.write(std::span(&byte, 1));
        co_return PumpProgress{1, false};
    }

private:
    std::shared_ptr<std::size_t> reads_;
    std::size_t total_;
};

// Takes everything at once.
class EagerSink final : public SinkStage {
public:
    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode*) override {
        // The length is taken before the clear, since the list reports 0 bytes afterwards and the
        // return value must be what was accepted.
        const std::size_t n = list.len();
        list.clear();
        co_return n;
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError>, SinkNode*) override {
        co_return common::IoResult<void>{};
    }
    Task<common::IoResult<void>> flush(SinkNode*) override { co_return common::IoResult<void>{}; }
};

TEST(PumpFairness, BusyConnectionLeavesRoomForItsWorkersOtherTasks) {

    on_fresh_thread([] {
        auto reads = std::make_shared<std::size_t>(0);
        std::optional<std::size_t> seen_by_neighbour;
        bool pumped = false;
        // The shared pointer is copied into the coroutine's frame, while the references point at
        // locals of the enclosing lambda, which outlive rt.run().
        auto busy = [](std::shared_ptr<std::size_t> count, bool& done) -> Task<void> {
            DirectionPair up(std::make_unique<BusySource>(count, kReads), SinkNode(std::make_unique<EagerSink>()));
            // With a total of 0 this direction ends at once, so the upload alone decides how long
            // the connection stays busy.
            DirectionPair down(std::make_unique<BusySource>(std::make_shared<std::size_t>(0), 0),
                               SinkNode(std::make_unique<EagerSink>()));
            auto outcome = co_await pump_connection(std::move(up), std::move(down), AbortSignal());
            EXPECT_FALSE(outcome.error);
            done = true;
        };
        auto neighbour = [](std::shared_ptr<std::size_t> count, std::optional<std::size_t>& seen) -> Task<void> {
            // One yield, then one sample of the counter. If the pump ran to its end without giving
            // way, the sample would be 100,000 and the final bound would fail.
            co_await yield_now();
            seen = *count;
        };
        auto stopper = [](bool& done, const std::optional<std::size_t>& seen) -> Task<void> {
            // Stopping waits for both results, because rt.run() must not return before the pump
            // has finished and the neighbour has taken its sample.
            while (!done || !seen) {
                co_await yield_now();
            }
            stop_current_thread_runtime();
        };
        SingleThreadRuntime& rt = thread_runtime_init();
        rt.prepare_for_run();
        rt.spawn(busy(reads, pumped));
        rt.spawn(neighbour(reads, seen_by_neighbour));
        rt.spawn(stopper(pumped, seen_by_neighbour));
        rt.run();
        EXPECT_TRUE(pumped);
        EXPECT_EQ(*reads, kReads);
        // The neighbour ran long before the busy connection had read everything.
        ASSERT_TRUE(seen_by_neighbour);
        // A bound rather than an exact number, so the pump may choose how many reads it makes per
        // turn as long as the neighbour's sample stays under 10,000.
        EXPECT_LT(*seen_by_neighbour, kReads / 10);
    });
}

}  // namespace
}  // namespace runtime
