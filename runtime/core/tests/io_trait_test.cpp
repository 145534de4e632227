// Stage chains: probe merging, the prepare order, pending work, flushing and forwarding;
// socket addresses in the kernel's form.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/io_trait.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::CountingWaker;

// Drives a task that never waits to its end.
template <class T>
T finish(Task<T> task) {
    // There is a single poll and no loop to wait in, so the task must complete on that poll; the
    // waker is there only because a Context needs one.
    CountingWaker w;
    Context cx{w.waker()};
    auto p = task.poll(cx);
    EXPECT_TRUE(p.is_ready());
    return p.take();
}

// A stage that records every call in a shared log and answers as configured.
struct FakeStage : SinkStage {
    // The stage keeps a pointer to the caller's log, so the log has to outlive the stage.
    FakeStage(std::string stage_name, std::vector<std::string>& trace) : name(std::move(stage_name)), log(&trace) {}

    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode* next) override {
        // The entry is made before forwarding, so the log reads from head to tail and shows the
        // list length as it was on arrival.
        log->push_back(name + " write " + std::to_string(list.len()));
        return SinkNode::write_to_next(next, list);
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode* next) override {
        log->push_back(name + " shutdown " + (error ? error->to_string() : "orderly"));
        return SinkNode::shutdown_next(next, std::move(error));
    }
    // The next node is ignored: a stage flushes only itself, and flush_chain does the walking from
    // stage to stage.
    Task<common::IoResult<void>> flush(SinkNode*) override {
        log->push_back(name + " flush");
        co_return flush_error ? common::IoResult<void>(std::unexpected(*flush_error)) : common::IoResult<void>{};
    }
    bool has_pending_work() const override { return pending; }
    ConnectAddr convert_connect_addr(ConnectAddr addr) override {
        log->push_back(name + " addr " + addr.to_string());
        return replace_addr ? *replace_addr : addr;
    }
    void set_downstream_probe(const StageProbe& probe) override {
        log->push_back(name + " downstream");
        downstream = probe;
    }
    StageProbe prepare() override {
        log->push_back(name + " prepare");
        return own;
    }

    std::string name;
    std::vector<std::string>* log;
    StageProbe own;
    // Empty until set_downstream_probe is called, which tells "not told" apart from "told a
    // default probe".
    std::optional<StageProbe> downstream;
    bool pending = false;
    std::optional<common::IoError> flush_error;
    std::optional<ConnectAddr> replace_addr;
};

// Builds n linked stages named s0, s1 and so on, with s0 at the head. At least one stage is
// required, since nodes[0] becomes the head and n - 1 would wrap for zero. The stages point at the
// trace member, so a Chain must stay where it was built.
struct Chain {
    // Declared before the head so that it is destroyed after the stages that write to it.
    std::vector<std::string> trace;
    // Non-owning pointers for configuring and inspecting stages; the nodes own them, and moving a
    // node leaves the stage at its heap address.
    std::vector<FakeStage*> stages;
    std::optional<SinkNode> head;

    explicit Chain(std::size_t n) {
        std::vector<SinkNode> nodes;
        for (std::size_t i = 0; i < n; ++i) {
            auto stage = std::make_unique<FakeStage>("s" + std::to_string(i), trace);
            stages.push_back(stage.get());
            nodes.emplace_back(std::move(stage));
        }
        // link from the tail so each node is moved in whole
        for (std::size_t i = n - 1; i > 0; --i) {
            // With three stages, s2 goes under s1 first, then s1 goes under s0 and takes s2 along.
            nodes[i - 1].set_next(std::move(nodes[i]));
        }
        head.emplace(std::move(nodes[0]));
    }
};

StageProbe probe(std::optional<std::size_t> seg, std::optional<std::size_t> per_read,
                 std::optional<std::size_t> mult, std::size_t head, std::size_t tail, bool merge = true) {
    return StageProbe{seg, per_read, mult, head, tail, merge};
}

// Merging takes the smaller of two present options and adds the rooms: 1400 and 1320 give 1320,
// multipliers 4 and 16 give 4, heads 20 and 80 give 100, tails 1 and 2 give 3. When the stage's
// own probe does not merge, its values come back unchanged, but with the merge flag set to true,
// so stages above can still merge with the result.
TEST(StageProbe, Merge) {
    struct Case {
        const char* name;
        StageProbe own;
        StageProbe downstream;
        StageProbe expected;
    };
    const Case cases[] = {
        {"defaults", {}, {}, {}},
        {"minimum of segment sizes, sum of rooms", probe(1400, std::nullopt, 4, 20, 1), probe(1320, 6, 16, 80, 2),
         probe(1320, 6, 4, 100, 3)},
        {"present option wins over absent", probe(std::nullopt, 3, std::nullopt, 0, 0), probe(900, std::nullopt, 8, 0, 0),
         probe(900, 3, 8, 0, 0)},
        {"own probe that does not merge hides the rest", probe(1320, 6, std::nullopt, 80, 0, false),
         probe(100, 1, 16, 40, 16), probe(1320, 6, std::nullopt, 80, 0, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StageProbe::merge(c.own, c.downstream), c.expected);
    }
}

// The pump size is segment size times segments per read, 1320 × 6 = 7920 for the TUN writer, and
// 8192 when neither is given. Zeros are raised to 1, so a size of 0 gives 1 byte and a multiplier
// of 0 gives 1. In the last row doubling kMax / 2 + 1 would overflow, so the product is held at
// kMax.
TEST(StageProbe, PumpBytesAndMultiplier) {
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        StageProbe p;
        std::size_t pump;
        std::size_t multiplier;
    };
    const Case cases[] = {
        {"empty probe", {}, 8192, 2},
        {"TUN writer", probe(1320, 6, std::nullopt, 80, 0, false), 7920, 2},
        {"segment size 0 alone", probe(0, std::nullopt, std::nullopt, 0, 0), 1, 2},
        {"segment count 0 counts as 1", probe(500, 0, 0, 0, 0), 500, 1},
        {"saturates", probe(kMax / 2 + 1, 2, 16, 0, 0), kMax, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.p.max_pump_bytes(), c.pump);
        EXPECT_EQ(c.p.direction_buffer_multiplier(), c.multiplier);
    }
    // The buffer a default chain gets: 8,192 × 2.
    const StageProbe empty;
    EXPECT_EQ(empty.max_pump_bytes() * empty.direction_buffer_multiplier(), 16384u);
    // The chunk plan takes segment size, segments per read and both rooms from the probe; the
    // multiplier has no place in it.
    EXPECT_EQ(probe(1320, 6, std::nullopt, 80, 0).chunk_plan(), (zbytes::ChunkPlan{1320, 6, 80, 0}));
}

// A stage that keeps every default of the interface.
struct DefaultStage : SinkStage {
    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode* next) override {
        return SinkNode::write_to_next(next, list);
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode* next) override {
        return SinkNode::shutdown_next(next, std::move(error));
    }
    Task<common::IoResult<void>> flush(SinkNode*) override { co_return common::IoResult<void>{}; }
};

TEST(SinkNode, ChainOfDefaultStagesHasNoHintsAndNoPendingWork) {
    SinkNode head(std::make_unique<DefaultStage>());
    SinkNode middle(std::make_unique<DefaultStage>());
    // The tail is attached before middle is moved away, so head receives both nodes in one move.
    middle.set_next(SinkNode(std::make_unique<DefaultStage>()));
    head.set_next(std::move(middle));

    const StageProbe merged = head.probe_chain();
    EXPECT_EQ(merged, StageProbe{});
    EXPECT_EQ(merged.max_pump_bytes() * merged.direction_buffer_multiplier(), 16384u);
    EXPECT_FALSE(head.has_pending_work());
    const ConnectAddr addr = ConnectAddr::from_domain("example.net", 8443);
    EXPECT_EQ(head.stage().convert_connect_addr(addr).to_string(), "example.net:8443");
    head.prepare(addr);
}

// The tail offers 1320 × 6 with 80 bytes of head room, s1 adds nothing, and s0 brings 1400 and 20,
// so the whole chain yields 1320, 6 and 100.
TEST(SinkNode, ProbeChainVisitsTheTailFirstAndMergesUpwards) {
    Chain chain(3);
    chain.stages[0]->own = probe(1400, std::nullopt, std::nullopt, 20, 0);
    chain.stages[1]->own = probe(std::nullopt, std::nullopt, std::nullopt, 0, 0);
    chain.stages[2]->own = probe(1320, 6, std::nullopt, 80, 0);

    const StageProbe merged = chain.head->probe_chain();
    EXPECT_EQ(merged, probe(1320, 6, std::nullopt, 100, 0));
    // A stage hears what lies below it before it is asked for its own probe, so prepare may depend
    // on the downstream values.
    EXPECT_EQ(chain.trace, (std::vector<std::string>{"s2 downstream", "s2 prepare", "s1 downstream", "s1 prepare",
                                                     "s0 downstream", "s0 prepare"}));
    // The tail has nothing after it and is told a default probe.
    EXPECT_EQ(chain.stages[2]->downstream, StageProbe{});
    EXPECT_EQ(chain.stages[1]->downstream, probe(1320, 6, std::nullopt, 80, 0));
    // The same values s1 was told, because the empty probe of s1 changes nothing in the merge;
    // s0's own 20 bytes are not included.
    EXPECT_EQ(chain.stages[0]->downstream, probe(1320, 6, std::nullopt, 80, 0));
}

// The multiplier 16 and head room 80 of s2 must not reach the head, because s1 refuses to merge;
// s0 then merges its empty probe with that of s1 alone.
TEST(SinkNode, StageThatDoesNotMergeHidesTheStagesAfterIt) {
    Chain chain(3);
    chain.stages[1]->own = probe(1320, 6, std::nullopt, 0, 0, false);
    chain.stages[2]->own = probe(std::nullopt, std::nullopt, 16, 80, 0);
    EXPECT_EQ(chain.head->probe_chain(), probe(1320, 6, std::nullopt, 0, 0));
}

// Two passes in opposite directions: probes travel from tail to head, and only when that is
// complete does the address go from head to tail.
TEST(SinkNode, PrepareProbesThenHandsTheAddressHeadFirst) {
    Chain chain(3);
    chain.head->prepare(ConnectAddr::from_domain("example.com", 443));
    EXPECT_EQ(chain.trace, (std::vector<std::string>{"s2 downstream", "s2 prepare", "s1 downstream", "s1 prepare",
                                                     "s0 downstream", "s0 prepare", "s0 addr example.com:443",
                                                     "s1 addr example.com:443", "s2 addr example.com:443"}));
}

TEST(SinkNode, ConvertedAddressReachesTheFollowingStages) {
    Chain chain(3);
    // s0 itself still receives the domain name; its answer is what s1 and s2 get to see.
    chain.stages[0]->replace_addr = SocketAddr::v4({192, 0, 2, 7}, 8388);
    chain.head->prepare(ConnectAddr::from_domain("example.com", 443));
    EXPECT_EQ(chain.trace.back(), "s2 addr 192.0.2.7:8388");
    EXPECT_EQ(chain.trace[chain.trace.size() - 2], "s1 addr 192.0.2.7:8388");
}

TEST(SinkNode, PendingWorkAnywhereInTheChain) {
    struct Case {
        const char* name;
        std::vector<bool> pending;
        bool expected;
    };
    const Case cases[] = {
        {"none", {false, false, false}, false},
        {"only the last", {false, false, true}, true},
        {"only the head", {true, false, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(c.pending.size());
        for (std::size_t i = 0; i < c.pending.size(); ++i) {
            chain.stages[i]->pending = c.pending[i];
        }
        EXPECT_EQ(chain.head->has_pending_work(), c.expected);
    }
}

TEST(SinkNode, FlushChainVisitsEveryStageAndStopsAtTheFirstError) {
    Chain ok(3);
    EXPECT_TRUE(finish(ok.head->flush_chain()));
    EXPECT_EQ(ok.trace, (std::vector<std::string>{"s0 flush", "s1 flush", "s2 flush"}));

    Chain failing(3);
    // s1 logs its flush before returning the error, so it appears in the trace while s2 does not.
    failing.stages[1]->flush_error = common::IoError(common::IoErrorKind::BrokenPipe, "downstream gone");
    auto result = finish(failing.head->flush_chain());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "downstream gone");
    EXPECT_EQ(failing.trace, (std::vector<std::string>{"s0 flush", "s1 flush"}));
}

TEST(SinkNode, WriteAndShutdownTravelDownTheChain) {
    Chain chain(2);
    zbytes::BytesList list(zbytes::Bytes::with_size(10));
    auto written = finish(chain.head->stage().write(list, chain.head->next()));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 10u);  // the tail forwards to no node: everything is consumed
    EXPECT_TRUE(list.is_empty());

    // The error is moved from stage to stage, and the tail must still see the same text.
    EXPECT_TRUE(finish(chain.head->stage().shutdown(common::IoError(common::IoErrorKind::ConnectionReset, "reset"),
                                                    chain.head->next())));
    EXPECT_EQ(chain.trace, (std::vector<std::string>{"s0 write 10", "s1 write 10", "s0 shutdown reset",
                                                     "s1 shutdown reset"}));
}

TEST(SinkNode, SetNextDestroysTheOldChainFirst) {
    // The derived destructor runs before the base members go away, so name and log are still
    // usable in it.
    struct Tracked : FakeStage {
        Tracked(std::string n, std::vector<std::string>& t) : FakeStage(std::move(n), t) {}
        ~Tracked() override { log->push_back(name + " destroyed"); }
    };
    // Declared before head, because the stages still alive at the end of the test write to it as
    // they are destroyed.
    std::vector<std::string> trace;
    SinkNode head(std::make_unique<Tracked>("head", trace));
    head.set_next(SinkNode(std::make_unique<Tracked>("old", trace)));
    head.set_next(SinkNode(std::make_unique<Tracked>("new", trace)));
    EXPECT_EQ(trace, std::vector<std::string>{"old destroyed"});
    EXPECT_TRUE(head.next() != nullptr);
    // The cast is valid because the chain was built from Tracked stages only, which derive from
    // FakeStage.
    EXPECT_EQ(static_cast<FakeStage&>(head.next()->stage()).name, "new");
}

TEST(SocketAddr, SockaddrRoundTrip) {
    // Port 1 exposes a byte swap made in one direction only, as it would come back as 256 on a
    // little-endian machine; 65535 is the upper end of the range.
    for (const SocketAddr& addr : {SocketAddr::v4({203, 0, 113, 9}, 65535),
                                   SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 1)}) {
        sockaddr_storage storage{};
        const socklen_t len = addr.to_sockaddr(storage);
        EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len), addr);
        // A length one byte short of the family's address must be refused rather than read as a
        // partial address.
        EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len - 1));
    }
}

}  // namespace
}  // namespace runtime
