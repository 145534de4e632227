// The paced send queue on a fake clock, with a scripted connection and socket.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/send_queue.hpp"

namespace net::hysteria2 {
namespace {

using namespace std::chrono_literals;
using runtime::Time;

// The two destinations differ in the host address alone, so a test that mixes them shows that
// batches split on it. packet() and FakeSource::Planned use the first unless told otherwise.
const runtime::SocketAddr kServer = runtime::SocketAddr::v4({192, 0, 2, 1}, 443);
const runtime::SocketAddr kOtherServer = runtime::SocketAddr::v4({192, 0, 2, 2}, 443);
const runtime::SocketAddr kLocal = runtime::SocketAddr::v4({10, 0, 0, 2}, 40000);

// Time that moves when a test says so. clock() hands out a callable that reads now through this,
// so a FakeClock must outlive the queue built on it and stay where it is.
struct FakeClock {
    // Starting at 10 s leaves room for send times in the past, such as the 1 s of the overdue
    // packet below.
    Time now = Time::from_duration(10s);
    QuicClock clock() {
        return [this] { return now; };
    }
    Time in(runtime::Duration d) const { return *now.add_duration(d); }
    void advance(runtime::Duration d) { now = in(d); }
};

// Packets are told apart by their first payload byte.
QueuedQuicPacket packet(std::uint8_t id, Time send_time, std::size_t len = 100,
                        const runtime::SocketAddr& destination = kServer) {
    // The length includes the id byte, so len has to be at least 1.
    std::vector<std::uint8_t> data(len, 0);
    data[0] = id;
    return QueuedQuicPacket{std::move(data), send_time, destination, kLocal, 0};
}

// A socket that takes what its script allows: a number of packets, would-block or an error.
struct FakeSink : QuicDatagramSink {
    enum class Step { TakeAll, WouldBlock, Fail };
    struct Scripted {
        Step step = Step::TakeAll;
        // How many packets of the batch to accept; unset means the whole batch. {TakeAll, 1} on a
        // batch of three accepts the first and reports 1, like a socket whose buffer fills part
        // way.
        std::optional<std::size_t> take;
    };
    // A call uses up one entry, whatever the size of its batch, so the entries must follow the
    // order in which the queue makes its sends.
    std::deque<Scripted> script;
    // What the socket does once the script has run out.
    Step otherwise = Step::TakeAll;
    std::vector<std::vector<std::uint8_t>> batches;  // ids per accepted batch
    std::vector<std::uint8_t> sent;

    common::IoResult<std::size_t> send_quic_batch(std::span<const QueuedQuicPacket> batch) override {
        Scripted next{otherwise};
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        // Refused calls return before anything is recorded, so batches and sent hold accepted
        // packets alone.
        if (next.step == Step::WouldBlock) return common::io_fail(common::IoErrorKind::WouldBlock, "would block");
        if (next.step == Step::Fail) return common::io_fail(common::IoErrorKind::ConnectionRefused, "refused");
        const std::size_t n = std::min(batch.size(), next.take.value_or(batch.size()));
        batches.emplace_back();
        for (std::size_t i = 0; i < n; ++i) {
            batches.back().push_back(batch[i].data[0]);
            sent.push_back(batch[i].data[0]);
        }
        return n;
    }
};

// A connection with a list of datagrams to write, or an endless supply.
struct FakeSource : QuicPacketSource {
    struct Planned {
        std::size_t len;
        runtime::SocketAddr destination = kServer;
    };
    std::deque<Planned> planned;
    std::optional<std::size_t> endless_len;
    bool closed = false;
    // Ids count up from 1 in the order of writing, across flushes. They have 8 bits and repeat
    // after 256 datagrams, so the tests with thousands of datagrams check counts instead.
    std::uint8_t next_id = 1;
    std::size_t written = 0;
    // As the library's pacer: after a burst of `burst` datagrams, nothing until told.
    std::size_t burst = kMaxBurstDatagrams;
    // With paced set, burst_written() raises pacer_holds and nothing here lowers it, so the source
    // gives out a single burst.
    bool paced = false;
    bool pacer_holds = false;
    std::vector<std::size_t> bursts;  // datagrams written before each burst_written
    std::size_t since_burst = 0;

    bool is_closed_or_draining() const override { return closed; }
    std::size_t next_datagram_capacity() const override { return kMaxDatagramBuffer; }
    common::IoResult<std::optional<GeneratedDatagram>> write_datagram(std::span<std::uint8_t> buffer,
                                                                   Time now) override {
        Planned next{0};
        // Tested before planned is touched, so a held datagram stays in the list.
        if (pacer_holds) return std::optional<GeneratedDatagram>();
        if (!planned.empty()) {
            next = planned.front();
            planned.pop_front();
        } else if (endless_len) {
            next.len = *endless_len;
        } else {
            return std::optional<GeneratedDatagram>();
        }
        // Writes one byte but reports next.len as the length. The send time returned is now, so
        // the datagram is due at once unless the queue's own rate limit moves it.
        buffer[0] = next_id++;
        ++written;
        ++since_burst;
        return GeneratedDatagram{next.len, now, next.destination, kLocal};
    }
    std::size_t burst_datagrams() const override { return burst; }
    void burst_written(Time, std::size_t) override {
        bursts.push_back(std::exchange(since_burst, 0));
        pacer_holds = paced;
    }
};

TEST(QuicSendQueue, DuePacketsLeaveBySendTimeThenSequenceAndEqualTimesShareABatch) {
    FakeClock clock;
    QuicSendQueue queue(clock.clock());
    std::vector<QueuedQuicPacket> batch;
    // Send times of 200, 100, 100, 300 and 100 us sort to ids 2, 3, 5, 1, 4: packets with equal
    // times keep the order in which they were queued.
    batch.push_back(packet(1, clock.in(200us)));
    batch.push_back(packet(2, clock.in(100us)));
    batch.push_back(packet(3, clock.in(100us)));
    batch.push_back(packet(4, clock.in(300us)));
    batch.push_back(packet(5, clock.in(100us), 100, kOtherServer));
    queue.queue_quic_packets(std::move(batch));
    EXPECT_EQ(queue.packet_count(), 5u);
    EXPECT_EQ(queue.queued_bytes(), 500u);

    FakeSink sink;
    auto none = queue.send_due_quic_packets(sink, kMaxQueuedQuicPackets);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);

    clock.advance(400us);
    auto sent = queue.send_due_quic_packets(sink, kMaxQueuedQuicPackets);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, 5u);
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{2, 3, 5, 1, 4}));
    // Ids 2 and 3 share a time and a destination and leave in one call. Id 5 has the same time but
    // another destination, so it can't join them.
    EXPECT_EQ(sink.batches.front(), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_TRUE(queue.empty());
}

TEST(QuicSendQueue, FiftyMicrosecondSlackDecidesBetweenNowAndLater) {
    FakeClock clock;
    QuicSendQueue queue(clock.clock());
    FakeSink sink;
    std::vector<QueuedQuicPacket> soon;
    // 40 us ahead is within the slack, so the packet goes straight to the socket. With nothing
    // left in the queue there is no delay to report.
    soon.push_back(packet(1, clock.in(40us)));
    ASSERT_TRUE(queue.send_or_queue_quic_batch(sink, std::move(soon)).has_value());
    EXPECT_EQ(sink.sent, std::vector<std::uint8_t>{1});
    EXPECT_EQ(queue.next_progress_delay(), std::nullopt);

    std::vector<QueuedQuicPacket> later;
    // 60 us ahead is past the slack, so the packet waits. The delay reported is 60 - 50 = 10 us,
    // which is when it may leave, not its send time.
    later.push_back(packet(2, clock.in(60us)));
    ASSERT_TRUE(queue.send_or_queue_quic_batch(sink, std::move(later)).has_value());
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(queue.packet_count(), 1u);
    EXPECT_EQ(queue.next_progress_delay(), runtime::Duration(10us));

    // This source has nothing to write, so the flag returned by the flush speaks of queued packets
    // alone: false while id 2 waits, true once it has left.
    FakeSource source;
    auto early = queue.flush_due_quic_packets(source, sink);
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(*early);

    clock.advance(10us);
    // The send time is still 50 us away, exactly the slack, and that already counts as due.
    EXPECT_EQ(queue.next_progress_delay(), runtime::Duration::zero());
    auto due = queue.flush_due_quic_packets(source, sink);
    ASSERT_TRUE(due.has_value());
    EXPECT_TRUE(*due);
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{1, 2}));

    // Overdue packets count as due too.
    std::vector<QueuedQuicPacket> overdue;
    overdue.push_back(packet(3, Time::from_duration(1s)));
    queue.queue_quic_packets(std::move(overdue));
    EXPECT_EQ(queue.next_progress_delay(), runtime::Duration::zero());
}

TEST(QuicSendQueue, WouldBlockLosesNothingAndKeepsTheOrder) {
    FakeClock clock;
    QuicSendQueue queue(clock.clock());
    FakeSource source;
    source.planned = {{100}, {200}, {300}};
    FakeSink sink;
    // Every send in this flush is turned away, yet the flush succeeds: a blocked socket is not an
    // error. All three datagrams are kept, 100 + 200 + 300 = 600 bytes.
    sink.otherwise = FakeSink::Step::WouldBlock;
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(queue.packet_count(), 3u);
    EXPECT_EQ(queue.queued_bytes(), 600u);

    // The socket takes one, then blocks: the rest stay queued in order.
    sink.script = {{FakeSink::Step::TakeAll, 1}};
    // One packet of 100 bytes leaves and a new one of 50 joins as id 4, so 600 - 100 + 50 = 550
    // bytes remain. The new one goes behind ids 2 and 3, as the last flush shows.
    source.planned = {{50}};
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_EQ(sink.sent, std::vector<std::uint8_t>{1});
    EXPECT_EQ(queue.packet_count(), 3u);
    EXPECT_EQ(queue.queued_bytes(), 550u);

    sink.otherwise = FakeSink::Step::TakeAll;
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(QuicSendQueue, SocketErrorsReachTheCaller) {
    FakeClock clock;
    QuicSendQueue queue(clock.clock());
    FakeSink sink;

    // Queued packets stay for a later try.
    std::vector<QueuedQuicPacket> queued;
    queued.push_back(packet(1, clock.now));
    queue.queue_quic_packets(std::move(queued));
    sink.script = {{FakeSink::Step::Fail}};
    auto sent = queue.send_due_quic_packets(sink, kMaxQueuedQuicPackets);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), common::IoErrorKind::ConnectionRefused);
    EXPECT_EQ(queue.packet_count(), 1u);

    // A fresh batch that fails is dropped with the error.
    FakeSource source;
    source.planned = {{100}};
    // The first step serves the packet still queued from above, the second the datagram that the
    // flush has just generated. Both carry id 1, because the source numbers its own.
    sink.script = {{FakeSink::Step::TakeAll}, {FakeSink::Step::Fail}};
    auto flushed = queue.flush_quic_packets(source, sink);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(sink.sent, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(queue.empty());
}

TEST(QuicSendQueue, IsFullFromFourThousandNinetySixPacketsOrTheByteCap) {
    struct Case {
        std::size_t packets;
        std::size_t len;
        bool full;
    };
    // Either cap is enough, and reaching it exactly counts as full. 4,095 packets of 1,350 bytes
    // come to 5,528,250 bytes and stay under both. The last two cases reach the byte cap with a
    // single packet, one byte short of it and right on it.
    for (const Case& c : {Case{4095, 100, false}, Case{4096, 100, true}, Case{4095, 1350, false},
                          Case{1, kMaxQueuedQuicBytes - 1, false}, Case{1, kMaxQueuedQuicBytes, true}}) {
        SCOPED_TRACE(::testing::Message() << c.packets << " x " << c.len);
        FakeClock clock;
        QuicSendQueue queue(clock.clock());
        std::vector<QueuedQuicPacket> batch;
        for (std::size_t i = 0; i < c.packets; ++i) batch.push_back(packet(1, clock.in(1s), c.len));
        queue.queue_quic_packets(std::move(batch));
        EXPECT_EQ(queue.is_full(), c.full);
    }
}

TEST(QuicSendQueue, FlushStopsGeneratingAtTheCapsAndADueSendFreesRoom) {
    struct Case {
        std::size_t len;
        std::size_t queued;
    };
    // 4,096 datagrams of 1,350 bytes reach both caps at once; 2,765 of 2,000 bytes pass the
    // byte cap first.
    for (const Case& c : {Case{1350, 4096}, Case{2000, 2765}}) {
        SCOPED_TRACE(c.len);
        FakeClock clock;
        QuicSendQueue queue(clock.clock());
        FakeSource source;
        source.endless_len = c.len;
        FakeSink sink;
        sink.otherwise = FakeSink::Step::WouldBlock;
        ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
        // Room is judged before a datagram is generated, so the last one may pass the byte cap:
        // 2,764 datagrams of 2,000 bytes hold 5,528,000 bytes, under 4,096 x 1,350 = 5,529,600,
        // and one more makes 5,530,000.
        EXPECT_EQ(queue.packet_count(), c.queued);
        EXPECT_TRUE(queue.is_full());
        // Equal counts show that no datagram was generated and then thrown away, which the
        // connection would take for one sent.
        EXPECT_EQ(source.written, c.queued);

        // What a stream does before it takes input: a due send with the full budget.
        sink.otherwise = FakeSink::Step::TakeAll;
        auto sent = queue.send_due_quic_packets(sink, kMaxQueuedQuicPackets);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, c.queued);
        EXPECT_FALSE(queue.is_full());
    }
}

TEST(QuicSendQueue, FlushSplitsBatchesByPathAndSendsNothingForAClosedConnection) {
    FakeClock clock;
    QuicSendQueue queue(clock.clock());
    FakeSource source;
    source.planned = {{100}, {100}, {100, kOtherServer}, {100}};
    FakeSink sink;
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    // Id 4 has the same destination as ids 1 and 2 but comes after id 3. Joining it to them would
    // change the order, so it gets a batch of its own.
    EXPECT_EQ(sink.batches,
              (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}, {4}}));

    source.planned = {{100}};
    source.closed = true;
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    // Still the four from before: a closed connection isn't asked for a datagram, and the planned
    // one stays unused.
    EXPECT_EQ(source.written, 4u);
}

TEST(QuicSendQueue, FlushTellsThePacerAfterEachBurstAndStopsWhileItHolds) {
    struct Case {
        bool paced;
        std::size_t planned;
        std::vector<std::size_t> bursts;
    };
    // A pacing library writes nothing after a burst until its next send time; without
    // pacing, bursts follow each other until nothing is left.
    for (const Case& c : {Case{true, 25, {10}}, Case{false, 25, {10, 10, 5}}}) {
        SCOPED_TRACE(c.paced);
        FakeClock clock;
        QuicSendQueue queue(clock.clock());
        FakeSource source;
        source.burst = 10;
        source.paced = c.paced;
        source.planned.assign(c.planned, FakeSource::Planned{1350});
        FakeSink sink;
        ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
        // In the paced case 15 datagrams stay in the source. The list {10} also shows that the
        // queue doesn't report an empty burst once the source holds back.
        EXPECT_EQ(source.bursts, c.bursts);
        ASSERT_EQ(sink.batches.size(), c.bursts.size());
        for (std::size_t i = 0; i < c.bursts.size(); ++i) EXPECT_EQ(sink.batches[i].size(), c.bursts[i]);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(QuicSendQueue, MaximumPacingRateDelaysDatagramsBeyondTheBurst) {
    FakeClock clock;
    // 8 Mbit/s is one byte per microsecond; the burst is two datagrams of 1,000 bytes.
    QuicSendQueue queue(clock.clock(), 8, 2000);
    FakeSource source;
    // The first two use up the burst. The third waits for 1,000 bytes of credit, which take 1,000
    // us, and the fourth for 1,000 us more.
    source.planned = {{1000}, {1000}, {1000}, {1000}};
    FakeSink sink;
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(queue.packet_count(), 2u);
    EXPECT_EQ(queue.next_progress_delay(), runtime::Duration(1000us - 50us));

    // Id 3 is due now, while id 4 still has 1,000 us to go, far more than the slack.
    clock.advance(1000us);
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{1, 2, 3}));
    clock.advance(1000us);
    ASSERT_TRUE(queue.flush_quic_packets(source, sink).has_value());
    EXPECT_EQ(sink.sent, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(PacingTokenBucket, RefillsWithTimeUpToTheBurst) {
    const Time start = Time::from_duration(1s);
    PacingTokenBucket bucket(8, 2000);
    EXPECT_EQ(bucket.reserve(start, 2000), start);
    // The bucket is empty, so the bytes are granted ahead of time: 500 bytes at one byte per
    // microsecond may leave 500 us from now.
    EXPECT_EQ(bucket.reserve(start, 500), *start.add_duration(500us));
    // Long idle refills only up to the burst.
    const Time later = *start.add_duration(1s);
    // An idle second would earn 1,000,000 bytes, but the bucket holds 2,000. This call empties it,
    // and the single byte after it has to wait 1 us.
    EXPECT_EQ(bucket.reserve(later, 2000), later);
    EXPECT_EQ(bucket.reserve(later, 1), *later.add_duration(1us));
}

}  // namespace
}  // namespace net::hysteria2
