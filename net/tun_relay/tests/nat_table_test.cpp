// The flow dispatcher: parse codes, worker choice, flow life and the reader's waits.

#include "net/tun_relay/nat_table.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "packets.hpp"

namespace net::tun::nat_table {
namespace {

using relay_testing::bytes_of;
using relay_testing::TcpPacketSpec;
using relay_testing::tcp_packet;
using relay_testing::text_of;
using relay_testing::udp_packet;

// A worker message type with a TUN variant, as the engine's is.
using Message = std::variant<int, TunTcpNewConnection>;

// A table with the far ends of its channels held by the test. Nothing drains these unless the test
// does, so a test decides when a channel is full, and dropping a receiver plays a worker or UDP
// thread that has gone.
struct Rig {
    explicit Rig(std::size_t workers, std::size_t worker_capacity = 1024)
        : load(std::make_shared<runtime::WorkerLoad>(workers)) {
        std::vector<std::unique_ptr<TunWorkerChannel>> channels;
        for (std::size_t i = 0; i < workers; ++i) {
            auto [tx, rx] = runtime::bounded<Message>(worker_capacity);
            channels.push_back(std::make_unique<ChannelTunWorker<Message>>(std::move(tx)));
            inboxes.push_back(std::move(rx));
        }
        auto [utx, urx] = runtime::bounded<TunUdpSegment>(1024);
        udp.emplace(std::move(urx));
        table = GlobalTunNatTable::create(std::move(channels), std::move(utx), load);
    }

    // The returned code tells how the packet parsed, not whether it was delivered: drops for lack
    // of a flow, worker or receiver still give kDispatched.
    int dispatch(const std::vector<std::uint8_t>& packet) { return table->dispatch_ip_packet_inner(bytes_of(packet)); }

    // Takes the worker's next announcement without waiting, nullopt when there is none. The caller
    // then owns the flow's inbox, `task`, and dropping the result closes it.
    std::optional<TunTcpNewConnection> announced(std::size_t worker) {
        auto m = inboxes[worker].try_recv();
        if (!m) return std::nullopt;
        return std::get<TunTcpNewConnection>(std::move(*m));
    }

    // The live flows the table counts on the workers.
    std::uint64_t live() const {
        std::uint64_t sum = 0;
        for (const auto count : load->live_counts()) sum += count;
        return sum;
    }

    // Shared with the table, so the tests read the same counts that the table changes.
    std::shared_ptr<runtime::WorkerLoad> load;
    std::vector<runtime::Receiver<Message>> inboxes;
    std::optional<runtime::Receiver<TunUdpSegment>> udp;
    std::shared_ptr<GlobalTunNatTable> table;
};

std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> p, std::size_t n) {
    p.resize(n);
    return p;
}

TEST(NatTableDispatch, ParseCodes) {
    auto ipv6 = tcp_packet({});
    // The high four bits of the first byte are the IP version, here 6.
    ipv6[0] = 0x60;
    auto icmp = relay_testing::ipv4(1, {198, 18, 0, 1}, {198, 18, 0, 9}, 8);
    // Seven bytes of body are one short of the 8-byte UDP header.
    auto udp_short = relay_testing::ipv4(17, {198, 18, 0, 1}, {198, 18, 0, 9}, 7);
    auto total_beyond = tcp_packet({});
    // Bytes 2 and 3 hold the IPv4 total length: it claims 100 bytes while the packet has 40.
    put16(total_beyond.data() + 2, 100);
    const struct {
        const char* name;
        std::vector<std::uint8_t> packet;
        int code;
    } cases[] = {
        {"19 bytes", truncated(tcp_packet({}), 19), kMalformed},
        {"IPv6", ipv6, kMalformed},
        {"data offset 4", tcp_packet({.data_offset = 4}), kMalformed},
        {"TCP header cut", truncated(tcp_packet({}), 39), kMalformed},
        {"total length beyond the packet", total_beyond, kMalformed},
        {"UDP header cut", udp_short, kMalformed},
        {"ICMP", icmp, kNotTcpOrUdp},
        {"pure SYN", tcp_packet({}), kDispatched},
        {"UDP", udp_packet({198, 18, 0, 1}, 5000, {198, 18, 0, 9}, 53, "q"), kDispatched},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so that flows and datagrams of an earlier case cannot affect
        // the checks.
        Rig rig(1);
        EXPECT_EQ(rig.dispatch(c.packet), c.code) << c.name;
        if (c.code != kDispatched) {
            EXPECT_EQ(rig.table->flow_count(), 0u) << c.name;
            EXPECT_FALSE(rig.udp->try_recv()) << c.name;
        }
    }
}

TEST(NatTableDispatch, UdpDatagramReachesTheUdpThreadWithItsHeader) {
    Rig rig(1);
    ASSERT_EQ(rig.dispatch(udp_packet({198, 18, 0, 1}, 5000, {198, 18, 0, 9}, 53, "query")), kDispatched);
    auto got = rig.udp->try_recv();
    ASSERT_TRUE(got);
    // The id is seen from the reply's side: its source is the remote address the application sent
    // to, and its destination is the application. The port fields below keep the packet's own
    // direction.
    EXPECT_EQ(got->id.source, runtime::SocketAddr::v4({198, 18, 0, 9}, 53));
    EXPECT_EQ(got->id.destination, runtime::SocketAddr::v4({198, 18, 0, 1}, 5000));
    EXPECT_EQ(got->source_port, 5000);
    EXPECT_EQ(got->destination_port, 53);
    // 8 header bytes and the 5 of "query".
    EXPECT_EQ(got->length, 13);
    EXPECT_EQ(got->checksum, 0xbeef);
    EXPECT_EQ(text_of(got->payload), "query");
}

// A length field the packet does not bear out drops the datagram, whole or in fragments, as
// a host's stack drops it; a shorter one that the checksum bears out (or without a checksum)
// ends the datagram there, as a host's stack ends it.
TEST(NatTableDispatch, UdpLengthFieldDisagreeingWithThePacket) {
    std::string payload(200, '\0');
    // A repeating alphabet rather than one letter, so that a payload cut or joined at the wrong
    // place compares unequal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The payload of 200 bytes makes a datagram of 208 with its header. A length field of 58
    // therefore means 50 payload bytes when it is accepted.
    const struct {
        const char* name;
        std::uint16_t length;
        // The datagram the sender's checksum is for (0: none).
        std::size_t covered;
        std::optional<std::size_t> delivered;
    } cases[] = {
        {"the packet's length", 208, 208, 200},
        {"beyond the packet", 508, 208, std::nullopt},
        {"below the header", 7, 208, std::nullopt},
        {"shorter, checksum for the packet", 58, 208, std::nullopt},
        {"shorter, checksum for the shorter datagram", 58, 58, 50},
        {"shorter, no checksum", 58, 0, 50},
    };
    for (const bool fragmented : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fragmented ? ", fragmented" : ""));
            Rig rig(1);
            auto p = udp_packet({198, 18, 0, 1}, 5000, {198, 18, 0, 9}, 7, payload);
            relay_testing::set_udp_length(p, c.length, c.covered);
            std::vector<std::vector<std::uint8_t>> pieces{p};
            if (fragmented) pieces = *packet::fragment_ipv4(p, 100, 7);
            int code = kDispatched;
            // Only the last piece's code is kept, since the length field can be judged against the
            // whole datagram only once every fragment has arrived.
            for (const auto& piece : pieces) code = rig.dispatch(piece);
            EXPECT_EQ(code, c.delivered ? kDispatched : kMalformed);
            EXPECT_EQ(rig.table->malformed_udp(), c.delivered ? 0u : 1u);
            // Reassembly counts as completed even for the cases that are then dropped as
            // malformed.
            EXPECT_EQ(rig.table->fragment_counters().completed, fragmented ? 1u : 0u);
            auto got = rig.udp->try_recv();
            ASSERT_EQ(got.has_value(), c.delivered.has_value());
            if (got) {
                EXPECT_EQ(got->length, c.length);
                EXPECT_EQ(text_of(got->payload), payload.substr(0, *c.delivered));
            }
        }
    }
}

TEST(NatTableDispatch, ClosedUdpChannelDropsTheDatagram) {
    Rig rig(1);
    // Destroys the only receiver, so the table's send finds the channel closed.
    rig.udp.reset();
    EXPECT_EQ(rig.dispatch(udp_packet({198, 18, 0, 1}, 5000, {198, 18, 0, 9}, 53, "q")), kDispatched);
}

TEST(NatTableWorkers, NewFlowsSpreadOverWorkers) {
    Rig rig(3);
    for (std::uint16_t port = 1; port <= 6; ++port) {
        // A different source port makes each SYN a separate flow.
        ASSERT_EQ(rig.dispatch(tcp_packet({.sport = port})), kDispatched);
    }
    for (std::size_t w = 0; w < 3; ++w) {
        // Six flows over three workers make two each. None has ended, so the live counts show the
        // choice directly.
        EXPECT_EQ(rig.load->live(w), 2u);
        for (int i = 0; i < 2; ++i) {
            auto m = rig.announced(w);
            ASSERT_TRUE(m);
            // The SYN that opened the flow is already in its inbox when the worker takes the
            // announcement.
            auto syn = m->task.try_recv();
            ASSERT_TRUE(syn);
            EXPECT_TRUE(syn->flags.syn);
            EXPECT_EQ(syn->id, m->id);
        }
    }
    EXPECT_EQ(rig.live(), 6u);
}

TEST(NatTableWorkers, NoWorkerDropsTheSyn) {
    Rig rig(0);
    EXPECT_EQ(rig.dispatch(tcp_packet({})), kDispatched);
    EXPECT_EQ(rig.table->flow_count(), 0u);
}

TEST(NatTableWorkers, ClosedWorkerChannelRemovesTheFlow) {
    Rig rig(1);
    // Dropping the receiver makes the announcement fail. The flow entry and the live count must
    // both be undone, or the worker would look busy with a flow nobody serves.
    rig.inboxes.clear();
    EXPECT_EQ(rig.dispatch(tcp_packet({})), kDispatched);
    EXPECT_EQ(rig.table->flow_count(), 0u);
    EXPECT_EQ(rig.live(), 0u);
}

TEST(NatTableFlows, SegmentsWithoutAFlowAreDroppedUnlessPureSyn) {
    Rig rig(1);
    EXPECT_EQ(rig.dispatch(tcp_packet({.flags = 0x12})), kDispatched);  // SYN+ACK
    EXPECT_EQ(rig.dispatch(tcp_packet({.flags = 0x10})), kDispatched);  // ACK
    EXPECT_EQ(rig.table->flow_count(), 0u);
    // No flow in the table is not enough: the worker must not have heard of one either.
    EXPECT_FALSE(rig.announced(0));
}

TEST(NatTableFlows, SegmentsAndSuperPacketsFollowInOrderAndRemovalEndsTheFlow) {
    Rig rig(1);
    ASSERT_EQ(rig.dispatch(tcp_packet({})), kDispatched);
    auto first = rig.announced(0);
    ASSERT_TRUE(first);
    // The SYN at 1000 uses one sequence number, so data starts at 1001; each three-byte payload
    // moves it on, to 1004 and then 1007.
    ASSERT_EQ(rig.dispatch(tcp_packet({.seq = 1001, .flags = 0x18, .payload = "one"})), kDispatched);
    ASSERT_EQ(rig.dispatch(tcp_packet({.seq = 1004, .flags = 0x18, .payload = "two"})), kDispatched);
    // A super-packet of the device's offload mode, far above the MTU, goes on whole.
    const std::string super(60000, 's');
    // With 40 header bytes the packet is 60040 long, which still fits the 16-bit total length.
    ASSERT_EQ(rig.dispatch(tcp_packet({.seq = 1007, .flags = 0x10, .payload = super})), kDispatched);
    EXPECT_TRUE(first->task.try_recv()->flags.syn);
    EXPECT_EQ(text_of(first->task.try_recv()->payload), "one");
    EXPECT_EQ(text_of(first->task.try_recv()->payload), "two");
    EXPECT_EQ(text_of(first->task.try_recv()->payload), super);
    EXPECT_FALSE(first->task.try_recv());

    rig.table->remove_flow(first->id);
    // The live count must drop once only, however often the flow is removed.
    rig.table->remove_flow(first->id);  // already gone: nothing more to give back
    // The table held the sending side, so removal closes the inbox for the worker.
    EXPECT_TRUE(first->task.is_closed());
    EXPECT_EQ(rig.live(), 0u);

    // A retransmission of the old flow finds nothing; a new SYN starts a new flow.
    EXPECT_EQ(rig.dispatch(tcp_packet({.seq = 1004, .flags = 0x18, .payload = "two"})), kDispatched);
    EXPECT_FALSE(first->task.try_recv());
    EXPECT_EQ(rig.dispatch(tcp_packet({.seq = 5000})), kDispatched);
    auto second = rig.announced(0);
    ASSERT_TRUE(second);
    // Sequence number 5000 shows that the new inbox starts with the new SYN and holds nothing of
    // the old flow.
    EXPECT_EQ(second->task.try_recv()->seq, 5000u);
    EXPECT_EQ(rig.live(), 1u);
}

TEST(NatTableFlows, DroppedTaskMakesTheNextSegmentRemoveTheFlow) {
    Rig rig(1);
    ASSERT_EQ(rig.dispatch(tcp_packet({})), kDispatched);
    rig.announced(0).reset();  // the worker dropped the flow's inbox
    // The table learns that the inbox is gone only when it tries to send, so the flow stays until
    // this segment.
    EXPECT_EQ(rig.dispatch(tcp_packet({.seq = 1001, .flags = 0x10})), kDispatched);
    EXPECT_EQ(rig.table->flow_count(), 0u);
    EXPECT_EQ(rig.live(), 0u);
}

TEST(NatTableFlows, FullInboxMakesTheReaderWaitAndCountsIt) {
    Rig rig(1);
    ASSERT_EQ(rig.dispatch(tcp_packet({})), kDispatched);
    auto flow = rig.announced(0);
    ASSERT_TRUE(flow);
    // The SYN already holds one slot, so kInboxCapacity - 1 segments fill the inbox exactly and
    // none of them has to wait.
    for (std::uint32_t i = 1; i < kInboxCapacity; ++i) {
        ASSERT_EQ(rig.dispatch(tcp_packet({.seq = 1000 + i, .flags = 0x10})), kDispatched);
    }
    EXPECT_EQ(rig.table->stalls().inbox.load(), 0u);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        rig.dispatch(tcp_packet({.seq = 1000 + kInboxCapacity, .flags = 0x10}));
        done = true;
    });
    // Nothing is taken from the inbox until this loop ends, so the stall must be counted before
    // the reader waits, not after.
    while (rig.table->stalls().inbox.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(flow->task.try_recv()->flags.syn);  // the worker takes one: the reader goes on
    reader.join();
    EXPECT_TRUE(done.load());
    // One blocked segment counts as one stall, however long it waited.
    EXPECT_EQ(rig.table->stalls().inbox.load(), 1u);
    std::uint32_t last = 0;
    while (auto s = flow->task.try_recv()) last = s->seq;
    // The segment that had to wait arrives, and arrives last.
    EXPECT_EQ(last, 1000 + kInboxCapacity);
}

TEST(NatTableFlows, FullWorkerChannelIsCountedAndWaitedFor) {
    // With room for one announcement, the first flow fills the worker's channel and the second has
    // to wait.
    Rig rig(1, 1);
    ASSERT_EQ(rig.dispatch(tcp_packet({.sport = 1})), kDispatched);
    std::thread reader([&] { rig.dispatch(tcp_packet({.sport = 2})); });
    while (rig.table->stalls().worker.load() == 0) {
        std::this_thread::yield();
    }
    // Taking the first announcement makes room; the second can be relied on only after the join.
    EXPECT_TRUE(rig.announced(0));
    reader.join();
    EXPECT_TRUE(rig.announced(0));
    EXPECT_EQ(rig.table->stalls().worker.load(), 1u);
}

// Two readers race the same SYN, round after round: one flow, one announcement, one count.
TEST(NatTableConcurrency, TwoReadersRacingOneSynMakeOneFlow) {
    constexpr int kRounds = 300;
    // No announcement is read until all rounds are over, so each channel has room for two per
    // round. Even if every SYN were announced twice to one worker, no reader would block.
    Rig rig(2, kRounds * 2);
    for (int round = 0; round < kRounds; ++round) {
        const auto syn = tcp_packet({.sport = static_cast<std::uint16_t>(10000 + round)});
        std::atomic<int> ready{0};
        auto race = [&] {
            // Each thread spins until both have arrived, so that the two dispatches start as close
            // together as possible.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            EXPECT_EQ(rig.dispatch(syn), kDispatched);
        };
        std::thread a(race);
        std::thread b(race);
        a.join();
        b.join();
    }
    EXPECT_EQ(rig.table->flow_count(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(rig.live(), static_cast<std::uint64_t>(kRounds));
    std::size_t announcements = 0;
    std::size_t syns = 0;
    for (std::size_t w = 0; w < 2; ++w) {
        while (auto m = rig.announced(w)) {
            ++announcements;
            while (m->task.try_recv()) ++syns;
        }
    }
    EXPECT_EQ(announcements, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(syns, static_cast<std::size_t>(2 * kRounds));  // the loser's SYN joins the same inbox
}

}  // namespace
}  // namespace net::tun::nat_table
