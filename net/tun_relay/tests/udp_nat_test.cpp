// The UDP NAT table against a loopback peer: replies come back whole and only from the
// flow's remote, flows change remotes, expire on a fake clock, and the packet writers.

#include "net/tun_relay/udp_nat.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "net/tun/fragments.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"
#include "udp_support.hpp"

namespace net::tun::udp {
namespace {

using namespace std::chrono_literals;
using relay_testing::RecordingWriter;
using relay_testing::udp_checksum_ok;
using relay_testing::UdpReplyServer;

// The flow is named from the reply's side: the source is the address the application sent to, and
// the destination is the application itself.
const SocketId kFlow{runtime::SocketAddr::v4({198, 18, 0, 9}, 53), runtime::SocketAddr::v4({198, 18, 0, 1}, 5000)};

TunUdpSegment segment(const std::string& payload, SocketId id = kFlow) {
    TunUdpSegment s;
    s.id = id;
    // The datagram travels against the flow's naming, so the ports are swapped: for kFlow it goes
    // from port 5000 to port 53.
    s.source_port = id.destination->port;
    s.destination_port = id.source->port;
    // The UDP length counts the 8-byte header, so the nine characters of "size:5000" give 17.
    s.length = static_cast<std::uint16_t>(payload.size() + 8);
    s.payload = zbytes::Bytes::with_size(payload.size());
    std::memcpy(s.payload.as_mut_slice().data(), payload.data(), payload.size());
    return s;
}

// Waits on the runtime until the writer holds `n` packets (or a generous bound passes).
runtime::Task<void> wait_for_packets(RecordingWriter& writer, std::size_t n) {
    // Gives up after 500 sleeps of 10 ms, about five seconds, without failing. The packet count
    // the caller checks afterwards reports the shortage.
    for (int i = 0; i < 500 && writer.packets().size() < n; ++i) {
        co_await runtime::sleep(10ms);
    }
}

// The packets a reply left the table as, each within the writer's MTU, put back together.
std::vector<std::uint8_t> reassembled(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t mtu) {
    packet::Ipv4Reassembler reassembler;
    std::optional<zbytes::Bytes> whole;
    for (const auto& p : packets) {
        // Gives an empty vector when the fragments do not make up a datagram, so a missing piece
        // shows as a wrong size at the caller. Packets after the datagram is complete are failures
        // too, which catches duplicates.
        EXPECT_LE(p.size(), mtu);
        EXPECT_FALSE(whole) << "a packet after the datagram was whole";
        whole = reassembler.add(zbytes::Bytes::from_vec_with_start(p, 0));
    }
    if (!whole) return {};
    return std::vector<std::uint8_t>(whole->as_slice().begin(), whole->as_slice().end());
}

// Requests are plain text to the server: "size:N" asks for N bytes back, and "other:N" for a reply
// from a different address.
struct UdpNatFixture : ::testing::Test {
    UdpReplyServer server;
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
};

TEST_F(UdpNatFixture, ReplyLongerThan4096BytesArrivesWhole) {
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto table = TunUdpNatTable::create(writer);
        // Checks inside the coroutines are EXPECT, because ASSERT expands to a plain return, which
        // a coroutine may not contain.
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:5000"), server.address()));
        co_await wait_for_packets(*writer, 4);
        table->close_all_sockets();
    });
    // Larger than the device's MTU: fragments the application's kernel puts together.
    const auto packets = writer->packets();
    ASSERT_EQ(packets.size(), 4u);
    const auto p = reassembled(packets, writer->mtu());
    // 20 bytes of IPv4 header, 8 of UDP header and the 5,000 bytes of payload.
    ASSERT_EQ(p.size(), 5028u);
    EXPECT_EQ((p[2] << 8) | p[3], 5028);
    // Protocol 17 is UDP. The ports follow at offset 20 and the UDP length, 5,008 with its own
    // header, at offset 24.
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 20),
              (std::vector<std::uint8_t>{198, 18, 0, 9, 198, 18, 0, 1}));  // from the address the app sent to
    EXPECT_EQ((p[20] << 8) | p[21], 53);
    EXPECT_EQ((p[22] << 8) | p[23], 5000);
    EXPECT_EQ((p[24] << 8) | p[25], 5008);
    EXPECT_TRUE(udp_checksum_ok(p));
    // The payload starts at offset 28. Its last byte follows the server's pattern, i * 7 + 1 cut
    // to eight bits, which is 178 here.
    EXPECT_EQ(p[28 + 4999], static_cast<std::uint8_t>(4999 * 7 + 1));
}

TEST_F(UdpNatFixture, ReplyFromAnotherAddressIsDroppedAndTheFlowStays) {
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto table = TunUdpNatTable::create(writer);
        // Both requests belong to one flow. The different sizes tell the replies apart: ten bytes
        // would make a packet of 38, three bytes one of 31.
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("other:10"), server.address()));
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:3"), server.address()));
        co_await wait_for_packets(*writer, 1);
        co_await runtime::sleep(50ms);  // room for a stray reply to show up
        EXPECT_EQ(table->connection_count(), 1u);
        table->close_all_sockets();
    });
    const auto packets = writer->packets();
    ASSERT_EQ(packets.size(), 1u);
    // 28 bytes of headers and the three-byte payload, so the packet that got through is the reply
    // from the flow's own remote.
    EXPECT_EQ(packets[0].size(), 31u);
}

TEST_F(UdpNatFixture, NewRemoteOnAFlowReplacesItsSocket) {
    UdpReplyServer second;
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto table = TunUdpNatTable::create(writer);
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:1"), server.address()));
        co_await wait_for_packets(*writer, 1);
        // Replies are taken only from the current remote: the second server's reply arrives.
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:2"), second.address()));
        co_await wait_for_packets(*writer, 2);
        // Still one entry: the new remote took over the flow and did not add a second one.
        EXPECT_EQ(table->connection_count(), 1u);
        table->close_all_sockets();
        EXPECT_EQ(table->connection_count(), 0u);
    });
    const auto packets = writer->packets();
    ASSERT_EQ(packets.size(), 2u);
    // 28 bytes of headers and two of payload, the size only the second server was asked for.
    EXPECT_EQ(packets[1].size(), 30u);
}

TEST_F(UdpNatFixture, Ipv6FlowIsRefusedAndLeavesNoEntry) {
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto table = TunUdpNatTable::create(writer);
        auto r = table->receive_udp_segment_with_remote_addr(segment("size:1"), runtime::SocketAddr::v6({}, 53));
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), common::IoErrorKind::Unsupported);
            EXPECT_EQ(r.error().to_string(), "tun UDP IPv6 is not supported");
        }
        // The refusal has to come without a trace, otherwise each IPv6 datagram would leave an
        // entry behind.
        EXPECT_EQ(table->connection_count(), 0u);
        // Nothing is awaited here, so this statement is what makes the lambda a coroutine.
        co_return;
    });
}

TEST_F(UdpNatFixture, AFullTaskTableRefusesTheFlowInsteadOfEndingTheProcess) {
    runtime::testing::on_fresh_thread([&] {
        auto table = TunUdpNatTable::create(writer);
        auto nothing = []() -> runtime::Task<void> { co_return; };
        // Spawns until the runtime refuses. The loop never gives way, so the tasks pile up instead
        // of finishing and freeing their places.
        while (runtime::try_spawn(nothing())) {
        }
        auto r = table->receive_udp_segment_with_remote_addr(segment("size:1"), server.address());
        // The flow needs a read task and there is no place for one. The call has to report that as
        // an error and leave no half-made entry.
        EXPECT_FALSE(r);
        EXPECT_EQ(table->connection_count(), 0u);
    });
}

TEST_F(UdpNatFixture, IdleFlowExpiresAtItsTimeoutOnAFakeClock) {
    runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<void> {
        auto table = TunUdpNatTable::create(writer);
        runtime::Time now{1000, 0};
        // The clock reads `now` by reference, so each assignment below moves the table's time.
        table->set_clock([&now] { return now; });
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:1"), server.address()));
        co_await wait_for_packets(*writer, 1);  // the reply also counts as activity, at the same fake time
        // One nanosecond short of 120 seconds after the last activity at 1000, so the flow has to
        // survive.
        now = runtime::Time{1119, 999999999};
        table->cleanup_expired();
        EXPECT_EQ(table->connection_count(), 1u);
        // Exactly 120 seconds idle: the limit itself already counts as expired.
        now = runtime::Time{1120, 0};
        table->cleanup_expired();
        EXPECT_EQ(table->connection_count(), 0u);
        // The removed flow's read task has ended: a later datagram makes a new entry.
        EXPECT_TRUE(table->receive_udp_segment_with_remote_addr(segment("size:1"), server.address()));
        EXPECT_EQ(table->connection_count(), 1u);
        table->close_all_sockets();
    });
}

TEST(UdpNatPackets, IcmpPortUnreachableForARefusedDatagram) {
    const SocketId flow{runtime::SocketAddr::v4({1, 1, 1, 1}, 443), runtime::SocketAddr::v4({10, 0, 0, 2}, 5000)};
    for (const bool prefix : {false, true}) {
        auto writer = std::make_shared<RecordingWriter>();
        auto table = TunUdpNatTable::new_with_packet_information(writer, prefix);
        // After the flow come the datagram's source port, destination port, UDP length (8 + 100),
        // checksum and payload length. The payload itself is not passed, since the ICMP message
        // quotes only the headers.
        ASSERT_TRUE(table->write_icmp_v4_port_unreachable_to_tun(flow, 5000, 443, 108, 0x1234, 100));
        auto packets = writer->packets();
        ASSERT_EQ(packets.size(), 1u);
        auto p = packets[0];
        // 20 bytes of outer IPv4 header, 8 of ICMP, 20 of quoted IPv4 header and 8 of quoted UDP
        // header make 56; the packet information prefix adds four.
        ASSERT_EQ(p.size(), prefix ? 60u : 56u);
        if (prefix) {
            // Two bytes of flags and then the protocol, 0x0800 for IPv4. They are removed so that
            // the offsets below fit both cases.
            EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0x08, 0x00}));
            p.erase(p.begin(), p.begin() + 4);
        }
        // Version 4 with a 20-byte header, total length 0x38 = 56, identification 0, the
        // don't-fragment flag, a time to live of 64 and protocol 1, ICMP.
        const std::vector<std::uint8_t> head{0x45, 0, 0, 0x38, 0, 0, 0x40, 0, 0x40, 1};
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 10), head);
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 20),
                  (std::vector<std::uint8_t>{1, 1, 1, 1, 10, 0, 0, 2}));
        // Summing a header together with its stored checksum gives 0xffff when the checksum is
        // right.
        EXPECT_EQ(relay_testing::ones_sum(p.data(), 20), 0xffffu);       // outer header checksum
        // Type 3 with code 3 is destination unreachable, port unreachable.
        EXPECT_EQ(p[20], 3);
        EXPECT_EQ(p[21], 3);
        EXPECT_EQ(relay_testing::ones_sum(p.data() + 20, 36), 0xffffu);  // ICMP checksum
        // The quoted header states the refused datagram's full length, 20 + 8 + 100, although its
        // payload is not included.
        EXPECT_EQ((p[30] << 8) | p[31], 128);                            // embedded total length
        EXPECT_EQ(p[37], 17);
        // The quoted addresses run from the application to the service, the reverse of the outer
        // header, as in the datagram being refused.
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 40, p.begin() + 48),
                  (std::vector<std::uint8_t>{10, 0, 0, 2, 1, 1, 1, 1}));
        EXPECT_EQ(relay_testing::ones_sum(p.data() + 28, 20), 0xffffu);  // embedded header checksum
        // Ports 5000 and 443, the length 108 and the checksum 0x1234 exactly as passed in. The
        // application's kernel finds the socket by these ports.
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 48, p.end()),
                  (std::vector<std::uint8_t>{0x13, 0x88, 0x01, 0xbb, 0, 108, 0x12, 0x34}));
    }
}

TEST(UdpNatPackets, WriterRefusals) {
    auto writer = std::make_shared<RecordingWriter>();
    auto table = TunUdpNatTable::create(writer);
    const SocketId v6{runtime::SocketAddr::v6({}, 53), runtime::SocketAddr::v4({198, 18, 0, 1}, 5000)};
    // One byte too many: an IPv4 packet holds 65,535 bytes, and 28 bytes of headers leave 65,507.
    const std::vector<std::uint8_t> huge(65508);
    // The calls run while this array is built, so all four refusals have happened before the loop
    // looks at the first.
    const struct {
        const char* name;
        common::IoResult<void> result;
        common::IoErrorKind kind;
        std::string text;
    } cases[] = {
        {"IPv6 UDP", table->write_raw_udp_to_tun(v6, {}), common::IoErrorKind::Unsupported, "tun UDP IPv6 is not supported"},
        {"IPv6 ICMP", table->write_icmp_v4_port_unreachable_to_tun(v6, 1, 2, 3, 4, 5), common::IoErrorKind::Unsupported,
         "tun ICMPv4 reject only supports IPv4"},
        {"UDP too large", table->write_raw_udp_to_tun(kFlow, huge), common::IoErrorKind::InvalidInput,
         "build tun UDP IPv4 header failed: payload of 65508 bytes does not fit an IPv4 packet"},
        {"embedded too large", table->write_icmp_v4_port_unreachable_to_tun(kFlow, 1, 2, 3, 4, 65528),
         common::IoErrorKind::InvalidInput, "embedded UDP payload too large"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(c.result.error().to_string(), c.text) << c.name;
    }
    // A refused packet may not reach the device even in part, and the writer has to be empty for
    // the reassembly below.
    EXPECT_TRUE(writer->packets().empty());
    // The largest datagram that fits is written, with a valid checksum.
    ASSERT_TRUE(table->write_raw_udp_to_tun(kFlow, std::vector<std::uint8_t>(65507, 0xab)));
    const auto whole = reassembled(writer->packets(), writer->mtu());
    ASSERT_EQ(whole.size(), 65535u);
    EXPECT_TRUE(udp_checksum_ok(whole));
}

TEST(UdpNatErrors, NetworkGoneIsJudgedBySymbolicErrorNumbers) {
    const struct {
        common::IoError error;
        bool gone;
    } cases[] = {
        {common::IoError::from_errno(ENETUNREACH), true},
        {common::IoError::from_errno(ENETDOWN), true},
        {common::IoError::from_errno(EHOSTUNREACH), true},
        {common::IoError(common::IoErrorKind::NetworkUnreachable, "gone"), true},
        {common::IoError::from_errno(ECONNREFUSED), false},
        {common::IoError::from_errno(EPERM), false},
    };
    // A gone network is recognised by error number and by error kind alike. A refused connection
    // or a missing permission concerns one socket or call and does not count.
    for (const auto& c : cases) {
        EXPECT_EQ(network_gone(c.error), c.gone) << c.error.to_string();
    }
    runtime::CancellationToken token;
    const common::IoError closed(common::IoErrorKind::NotConnected, "udp socket is closed");
    // Being cancelled takes both conditions: the socket reads as closed and the token is
    // cancelled. Before the cancel, the same error is a real failure.
    EXPECT_FALSE(cancelled_socket_read(closed, token));
    token.cancel();
    EXPECT_TRUE(cancelled_socket_read(closed, token));
    // Any other error stays an error, even after the cancel.
    EXPECT_FALSE(cancelled_socket_read(common::IoError::from_errno(ECONNREFUSED), token));
}

// The four-byte prefix is off unless the caller asks for it. It has to agree with how the device
// was opened, or the kernel would take header bytes for the prefix.
TEST(UdpNatDefaults, PacketInformationFollowsTheDevice) {
    auto writer = std::make_shared<RecordingWriter>();
    EXPECT_FALSE(TunUdpNatTable::create(writer)->packet_information());
    EXPECT_FALSE(TunUdpNatTable::with_capacity(writer, 16, kDefaultIdleTimeout)->packet_information());
    EXPECT_TRUE(TunUdpNatTable::new_with_packet_information(writer, true)->packet_information());
}

}  // namespace
}  // namespace net::tun::udp
