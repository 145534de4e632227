// The pump with scripted stages: ordering of writes, flushes and shutdowns, the hand-over of
// an error to the sibling direction, cancellation through the signal tree, and the merge of
// two outcomes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io/abort_signal.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::on_fresh_thread;
using Trace = std::shared_ptr<std::vector<std::string>>;

// The tests compare to_string() with the bare text given here, so the text alone identifies which
// error came through.
common::IoError io_error(std::string text) { return common::IoError(common::IoErrorKind::Other, std::move(text)); }

// Copies the text into a chunk of its own, so the list does not depend on the string that was
// passed in.
zbytes::BytesList bytes_of(const std::string& text) {
    auto chunk = zbytes::Bytes::with_size(text.size());
    std::copy(text.begin(), text.end(), chunk.as_mut_slice().begin());
    return zbytes::BytesList(std::move(chunk));
}

// Hands out its chunks one read at a time, then ends (or fails, or waits forever).
class ScriptedSource final : public SourceStage {
public:
    // What the source does once its chunks are used up; with no chunks it applies to the very
    // first read.
    enum class Then { End, Fail, Hang };
    ScriptedSource(Trace trace, std::vector<std::string> chunks, Then then)
        : trace_(std::move(trace)), chunks_(std::move(chunks)), then_(then) {}

    Task<common::IoResult<PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override {
        // Recorded before the outcome is known, so the read that finds the end, fails or hangs
        // shows up in the trace too.
        trace_->push_back("read");
        if (next_ < chunks_.size()) {
            const std::string& chunk = chunks_[next_++];
            writer.write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
            co_return PumpProgress{chunk.size(), false};
        }
        if (then_ == Then::Fail) {
            co_return std::unexpected(io_error("source broke"));
        }
        if (then_ == Then::Hang) {
            // The token is a temporary that no one else holds, so nothing can cancel it and the
            // wait never completes. A pump over such a source ends only when something else, such
            // as its signal, ends it.
            co_await CancellationToken().wait_cancelled();
        }
        // Zero bytes with the finished flag set is the clean end, reported apart from the last
        // chunk. A script of one chunk therefore takes two reads.
        co_return PumpProgress{0, true};
    }

private:
    Trace trace_;
    std::vector<std::string> chunks_;
    Then then_;
    std::size_t next_ = 0;
};

// Takes at most `per_write` bytes per write (all when 0), keeps them, and records every call.
class RecordingSink final : public SinkStage {
public:
    RecordingSink(Trace trace, std::size_t per_write = 0, bool fail_writes = false)
        : trace_(std::move(trace)), per_write_(per_write), fail_writes_(fail_writes) {}

    // Shared so that a test can still read the bytes after the sink has been moved into its node;
    // the copy must be taken before that move.
    std::shared_ptr<std::string> received = std::make_shared<std::string>();

    // Empties the list into a vector, keeps the first n bytes and pushes the remainder back for
    // the next call. With per_write 4 and "abcdefgh", it keeps "abcd", returns 4 and leaves "efgh"
    // in the list, so the next call records "write 4".
    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode*) override {
        trace_->push_back("write " + std::to_string(list.len()));
        // Fails before touching the list, so nothing is taken and `received` stays unchanged.
        if (fail_writes_) {
            co_return std::unexpected(io_error("sink broke"));
        }
        const std::size_t n = per_write_ == 0 ? list.len() : std::min(per_write_, list.len());
        std::vector<std::uint8_t> all;
        zbytes::BytesList taken = list.take();
        taken.write_all_to_vec_and_clear(all);
        received->append(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        // Only a partial write puts anything back. After a full write the list stays empty, with
        // no zero-length chunk in it.
        if (n < all.size()) {
            // The vector is handed over whole with a start offset of n, so the bytes already kept
            // are skipped rather than written twice.
            list.push(zbytes::Bytes::from_vec_with_start(std::move(all), n));
        }
        co_return n;
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode*) override {
        // The error's text goes into the trace, which lets a test check not only that the sink was
        // shut down but which error it was given.
        trace_->push_back(error ? "shutdown " + error->to_string() : "shutdown");
        co_return common::IoResult<void>{};
    }
    Task<common::IoResult<void>> flush(SinkNode*) override {
        trace_->push_back("flush");
        co_return common::IoResult<void>{};
    }

private:
    Trace trace_;
    std::size_t per_write_;
    bool fail_writes_;
};

// The pair is moved into the pump and consumed there; the trace and the received bytes are shared
// with the stages, so they stay readable afterwards.
struct Built {
    DirectionPair pair;
    Trace trace;
    std::shared_ptr<std::string> received;
};

// Source and sink write into the same trace, so its entries show how reads, writes, flushes and
// the shutdown interleave within one direction.
Built direction(std::vector<std::string> chunks, ScriptedSource::Then then, std::size_t per_write = 0,
                bool fail_writes = false) {
    auto trace = std::make_shared<std::vector<std::string>>();
    auto sink = std::make_unique<RecordingSink>(trace, per_write, fail_writes);
    // Must come before the sink is moved into its SinkNode below, after which the local pointer is
    // null.
    auto received = sink->received;
    return Built{DirectionPair(std::make_unique<ScriptedSource>(trace, std::move(chunks), then), SinkNode(std::move(sink))),
                 trace, received};
}

// Both directions in one task, as the engine runs them; the outcomes come back in the
// order in which the directions ended.
std::pair<DirectionOutcome, DirectionOutcome> run_both(DirectionPair up, DirectionPair down, const AbortSignal& signal) {
    // The lambda captures nothing; pairs and signal travel as parameters, so the coroutine's frame
    // owns them while it is suspended.
    auto both = block_on([](DirectionPair a, DirectionPair b, AbortSignal s) -> Task<std::pair<DirectionOutcome, DirectionOutcome>> {
        // Both pumps share one signal, which is how an error in one reaches the other. The last
        // argument is the direction number that comes back in the outcome: 0 for the first pair, 1
        // for the second.
        auto joined = co_await join(pump_direction(std::move(a), s, 0), pump_direction(std::move(b), s, 1));
        // The join keeps its results in argument order, so they are swapped if the second pump
        // ended first. If direction 1 ends before direction 0, the returned pair is (1, 0).
        if (joined.finished_first == 0) {
            co_return std::pair{std::move(joined.first), std::move(joined.second)};
        }
        co_return std::pair{std::move(joined.second), std::move(joined.first)};
    }(std::move(up), std::move(down), signal));
    return both;
}

// The flag passed with the prefetched bytes marks the source as already finished. The trace must
// therefore hold no "read", and the scripted chunk must never reach the sink; "write 11" is the
// length of "first bytes".
TEST(Pump, PrefetchedBytesOfAFinishedSourceAreWrittenWithoutReading) {
    on_fresh_thread([] {
        Built d = direction({"never read"}, ScriptedSource::Then::End);
        DirectionPair pair = std::move(d.pair).with_prefetched(bytes_of("first bytes"), true);
        DirectionOutcome out = block_on(pump_direction(std::move(pair), AbortSignal(), 0));
        EXPECT_FALSE(out.error);
        EXPECT_EQ(*d.received, "first bytes");
        EXPECT_EQ(*d.trace, (std::vector<std::string>{"write 11", "shutdown"}));
    });
}

// The sink takes 4 of the 8 bytes, so the pump flushes before offering the other 4. The second
// write empties the list and is followed by a read without a flush; that read finds the end and
// leads to the shutdown.
TEST(Pump, PartialWritesAreFlushedBeforeTheRest) {
    on_fresh_thread([] {
        Built d = direction({"abcdefgh"}, ScriptedSource::Then::End, 4);
        DirectionOutcome out = block_on(pump_direction(std::move(d.pair), AbortSignal(), 0));
        EXPECT_FALSE(out.error);
        EXPECT_EQ(*d.received, "abcdefgh");
        EXPECT_EQ(*d.trace, (std::vector<std::string>{"read", "write 8", "flush", "write 4", "read", "shutdown"}));
    });
}

// The sibling's source hangs, so it can end only through the shared signal. That makes its outcome
// proof that the failure was passed on, with the same text and marked as a cancellation.
TEST(Pump, AFailureEndsTheSiblingWithTheSameError) {
    struct Case {
        const char* name;
        ScriptedSource::Then then;
        bool fail_writes;
        std::uint8_t where;
        const char* text;
    };
    const Case cases[] = {
        {"source fails", ScriptedSource::Then::Fail, false, kEndedAtSource, "source broke"},
        {"sink fails", ScriptedSource::Then::End, true, kEndedAtSink, "sink broke"},
    };
    for (const Case& c : cases) {
        on_fresh_thread([&] {
            // The single chunk matters in both cases: the failing sink needs a write to fail on,
            // and the failing source breaks on the read after it.
            Built failing = direction({"x"}, c.then, 0, c.fail_writes);
            Built sibling = direction({}, ScriptedSource::Then::Hang);
            AbortSignal signal;
            // The failing direction has to end first, as its error is what ends the sibling;
            // `first` is thus direction 0 and `second` direction 1.
            auto [first, second] = run_both(std::move(failing.pair), std::move(sibling.pair), signal);
            ASSERT_TRUE(first.error) << c.name;
            EXPECT_EQ(first.where, c.where) << c.name;
            EXPECT_EQ(first.error->to_string(), c.text) << c.name;
            // The sink is shut down with the error even when it was the sink itself that failed.
            EXPECT_EQ(failing.trace->back(), std::string("shutdown ") + c.text) << c.name;

            ASSERT_TRUE(second.error) << c.name;
            EXPECT_EQ(second.where, kEndedByCancel) << c.name;
            EXPECT_EQ(second.direction, 1) << c.name;
            EXPECT_EQ(second.error->to_string(), c.text) << c.name;
            EXPECT_EQ(sibling.trace->back(), std::string("shutdown ") + c.text) << c.name;

            // The cancelled outcome is deliberately the first argument here. The merge must still
            // pick the real failure of direction 0, so argument order does not outweigh the cause.
            DirectionOutcome merged = combine_direction_results_detailed(std::move(second), std::move(first));
            ASSERT_TRUE(merged.error);
            EXPECT_EQ(merged.where, c.where) << c.name;
            EXPECT_EQ(merged.direction, 0) << c.name;
        });
    }
}

TEST(Pump, BothDirectionsEndingCleanlyMergeToNoError) {
    on_fresh_thread([] {
        Built up = direction({"ping"}, ScriptedSource::Then::End);
        Built down = direction({"pong", "!"}, ScriptedSource::Then::End);
        auto [first, second] = run_both(std::move(up.pair), std::move(down.pair), AbortSignal());
        // The merge takes the outcomes in the order of ending, which may differ between runs; with
        // no error on either side the result has none in any order.
        EXPECT_FALSE(combine_direction_results_detailed(std::move(first), std::move(second)).error);
        EXPECT_EQ(*up.received, "ping");
        EXPECT_EQ(*down.received, "pong!");
    });
}

// The pump listens to the grandchild signal while the cancel is made on the root, so it has to
// pass through the middle signal to end the hanging read.
TEST(Pump, CancellingARootStopsAPumpTwoLevelsBelow) {
    on_fresh_thread([] {
        AbortSignal root;
        AbortSignal engine = root.child();
        AbortSignal connection = engine.child();
        Built d = direction({"data"}, ScriptedSource::Then::Hang);
        auto outcome = block_on([](DirectionPair pair, AbortSignal signal, AbortSignal top) -> Task<DirectionOutcome> {
            auto canceller = [](AbortSignal s) -> Task<void> {
                // The pause gives the pump time to write "data" and block in its second read, so
                // the cancel meets a pending read rather than a pump that has not started.
                co_await sleep(std::chrono::milliseconds(1));
                s.cancel();
            };
            // Both tasks run inside one join, and only the pump's outcome is of interest; the
            // canceller returns nothing.
            auto joined = co_await join(pump_direction(std::move(pair), std::move(signal), 0), canceller(top));
            co_return std::move(joined.first);
        }(std::move(d.pair), connection, root));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.where, kEndedByCancel);
        // A plain cancel carries no error, so the pump supplies its own, of kind ConnectionReset
        // and with a fixed text, for both the outcome and the sink's shutdown.
        EXPECT_EQ(outcome.error->kind(), common::IoErrorKind::ConnectionReset);
        EXPECT_EQ(outcome.error->to_string(), "bidirectional pump cancelled");
        EXPECT_EQ(*d.received, "data");
        EXPECT_EQ(d.trace->back(), "shutdown bidirectional pump cancelled");
        // The pump's substitute error is not stored in the signal: a signal cancelled without an
        // error still reports none.
        EXPECT_FALSE(connection.error());
    });
}

// One connection's two directions over one socket: the upload's shutdown with an error resets
// the socket, which fails the download's pending read at once.
class ResettingSink final : public SinkStage {
public:
    explicit ResettingSink(CancellationToken reset) : reset_(std::move(reset)) {}
    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode*) override {
        const std::size_t n = list.len();
        list.clear();
        co_return n;
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode*) override {
        // Only a shutdown with an error resets the shared token; a clean one leaves the other
        // direction's read pending.
        if (error) {
            reset_.cancel();
        }
        co_return common::IoResult<void>{};
    }
    Task<common::IoResult<void>> flush(SinkNode*) override { co_return common::IoResult<void>{}; }

private:
    CancellationToken reset_;
};

// Its read stays pending until the shared token is cancelled, then fails with ECONNRESET. It never
// delivers a byte.
class ResetSource final : public SourceStage {
public:
    explicit ResetSource(CancellationToken reset) : reset_(std::move(reset)) {}
    Task<common::IoResult<PumpProgress>> pump_once(zbytes::BytesListWriter&) override {
        co_await reset_.wait_cancelled();
        co_return std::unexpected(common::IoError::from_errno(ECONNRESET));
    }

private:
    CancellationToken reset_;
};

// Publishing the error ends the upload, whose shutdown cancels the token, which makes the
// download's read fail with ECONNRESET. By then the download has both a fired signal and a failed
// read to report. The signal came first, so both outcomes must carry "network interface changed"
// and count as cancelled.
TEST(Pump, ASignalThatFiredFirstWinsOverAnOperationItMadeFail) {
    on_fresh_thread([] {
        CancellationToken reset;
        auto trace = std::make_shared<std::vector<std::string>>();
        // The hanging source keeps the upload open until the signal fires, so its shutdown is sure
        // to carry an error.
        DirectionPair up(std::make_unique<ScriptedSource>(trace, std::vector<std::string>{}, ScriptedSource::Then::Hang),
                         SinkNode(std::make_unique<ResettingSink>(reset)));
        DirectionPair down(std::make_unique<ResetSource>(reset), SinkNode(std::make_unique<RecordingSink>(trace)));
        AbortSignal signal;
        auto outcomes = block_on([](DirectionPair a, DirectionPair b, AbortSignal s) -> Task<std::pair<DirectionOutcome, DirectionOutcome>> {
            auto network_change = [](AbortSignal target) -> Task<void> {
                // Lets both pumps reach their pending reads before the error is published.
                co_await sleep(std::chrono::milliseconds(1));
                target.publish(common::IoError(common::IoErrorKind::ConnectionReset, "network interface changed"));
            };
            // The nested join puts the two pump outcomes in the first half of the result, hence
            // `first.first` and `first.second` below.
            auto joined = co_await join(join(pump_direction(std::move(a), s, 0), pump_direction(std::move(b), s, 1)),
                                        network_change(s));
            co_return std::pair{std::move(joined.first.first), std::move(joined.first.second)};
        }(std::move(up), std::move(down), signal));
        for (const DirectionOutcome& outcome : {outcomes.first, outcomes.second}) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.where, kEndedByCancel) << int(outcome.direction);
            EXPECT_EQ(outcome.error->to_string(), "network interface changed") << int(outcome.direction);
        }
    });
}

// One child is made before the error and one after it, and both must report "first": an existing
// child is told at publishing, a late one takes over the state when it is created.
TEST(AbortSignal, FirstErrorWinsAndReachesLateChildren) {
    AbortSignal root;
    AbortSignal before = root.child();
    root.publish(io_error("first"));
    root.publish(io_error("second"));
    ASSERT_TRUE(root.error());
    EXPECT_EQ(root.error()->to_string(), "first");
    EXPECT_TRUE(before.is_cancelled());
    EXPECT_EQ(before.error()->to_string(), "first");

    AbortSignal after = root.child();
    EXPECT_TRUE(after.is_cancelled());
    ASSERT_TRUE(after.error());
    EXPECT_EQ(after.error()->to_string(), "first");

    // A plain cancel also settles the signal: an error published afterwards is dropped, so error()
    // stays empty.
    AbortSignal quiet;
    quiet.cancel();
    quiet.publish(io_error("too late"));
    EXPECT_FALSE(quiet.error());
}

// Errors travel from parent to child only. One failing connection must not end its siblings or
// whatever hangs above them.
TEST(AbortSignal, AChildPublishingLeavesItsParentAlone) {
    AbortSignal root;
    AbortSignal left = root.child();
    AbortSignal right = root.child();
    left.publish(io_error("left only"));
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(right.is_cancelled());
}

TEST(AbortSignal, DroppedChildrenFreeTheirSlots) {
    AbortSignal root;
    // More children than one node can hold at once: each one leaves when it is dropped.
    for (int i = 0; i < 70'000; ++i) {
        // The child is destroyed at the end of each round, so at most one is alive here at a time.
        AbortSignal child = root.child();
    }
    // After all that reuse, a new child must still be linked to the root and receive its cancel.
    AbortSignal last = root.child();
    root.cancel();
    EXPECT_TRUE(last.is_cancelled());
}

// The table fixes the order of preference: an outcome with an error beats a clean one, a real
// failure beats a cancellation, and between equals the first argument wins. With no error at all,
// the second argument's direction comes back, as the last row shows with 1.
TEST(CombineOutcomes, RealFailuresWinOverCancellation) {
    // A null text stands for a direction that ended cleanly, leaving the error empty.
    auto outcome = [](const char* text, std::uint8_t where, std::uint8_t direction) {
        DirectionOutcome o;
        if (text) o.error = io_error(text);
        o.where = where;
        o.direction = direction;
        return o;
    };
    struct Case {
        DirectionOutcome first, second;
        std::optional<std::string> error;
        std::uint8_t direction;
    };
    const Case cases[] = {
        {outcome(nullptr, kEndedAtSink, 0), outcome("late", kEndedAtSource, 1), "late", 1},
        {outcome("early", kEndedAtSink, 0), outcome(nullptr, kEndedAtSink, 1), "early", 0},
        {outcome("cancelled", kEndedByCancel, 0), outcome("real", kEndedAtSource, 1), "real", 1},
        {outcome("cancelled", kEndedByCancel, 0), outcome(nullptr, kEndedAtSink, 1), "cancelled", 0},
        {outcome("real", kEndedAtSink, 0), outcome("cancelled", kEndedByCancel, 1), "real", 0},
        {outcome("one", kEndedAtSink, 0), outcome("two", kEndedAtSource, 1), "one", 0},
        {outcome("c1", kEndedByCancel, 0), outcome("c2", kEndedByCancel, 1), "c1", 0},
        {outcome(nullptr, kEndedAtSink, 0), outcome(nullptr, kEndedAtSink, 1), std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // The cases are const, so the merge receives copies and the table stays intact.
        DirectionOutcome merged = combine_direction_results_detailed(c.first, c.second);
        EXPECT_EQ(merged.error ? std::optional(merged.error->to_string()) : std::nullopt, c.error);
        EXPECT_EQ(merged.direction, c.direction);
    }
}

// An error made from an errno must still give that number after the copy, while one made from a
// kind and a text keeps those two.
TEST(CopyIoError, OsErrorsKeepTheirNumberOthersTheirText) {
    auto os = copy_io_error(common::IoError::from_errno(ECONNRESET));
    EXPECT_EQ(os.raw_os_error(), ECONNRESET);
    auto text = copy_io_error(common::IoError(common::IoErrorKind::TimedOut, "slow"));
    EXPECT_EQ(text.kind(), common::IoErrorKind::TimedOut);
    EXPECT_EQ(text.to_string(), "slow");
}

}  // namespace
}  // namespace runtime
