// The engine's small decisions: how many workers start, what a TUN reader hands the dispatcher, and the reset that refuses a SYN.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/tun/packet.hpp"
#include "packets.hpp"
#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/engine/tun_connection.hpp"
#include "vpn_stack/engine/tun_side.hpp"

namespace vpn_stack {
namespace {

// Both inputs are passed as arguments, so no case touches the environment or depends on the cores
// of the machine running the test.
TEST(WorkerThreadCount, ReadsTheVariableElseTheParallelism) {
    struct Case {
        // Null means the variable is unset, which must give the same result as text that is not a
        // usable number.
        const char* configured;
        std::optional<std::size_t> parallelism;
        std::size_t expected;
    };
    // A configured count must be a whole positive number with at most one leading plus; it is then
    // taken as is, so 40 stays 40 on a parallelism of 8. Zero, signs, spaces, trailing letters and
    // overflow fall back to the parallelism. That fallback is capped, 32 giving 16, and is 4 when
    // the parallelism is unknown.
    const Case cases[] = {
        {"3", 8, 3},
        {"+5", 8, 5},
        {"40", 8, 40},
        {"0", 8, 8},
        {"-2", 8, 8},
        {" 3", 8, 8},
        {"3 ", 8, 8},
        {"3x", 8, 8},
        {"++5", 8, 8},
        {"+", 8, 8},
        {"", 8, 8},
        {"99999999999999999999999", 8, 8},
        {nullptr, 8, 8},
        {nullptr, 32, 16},
        {nullptr, std::nullopt, 4},
        {"7", std::nullopt, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_thread_count(c.configured, c.parallelism), c.expected)
            << (c.configured ? c.configured : "(unset)");
    }
}

using net::tun::relay_testing::TcpPacketSpec;
using net::tun::relay_testing::tcp_packet;

TEST(TunReaderSink, StripsThePacketInformationPrefix) {
    const std::vector<std::uint8_t> syn = tcp_packet(TcpPacketSpec{});
    // Linux's struct tun_pi: flags, then the protocol.
    const auto behind = [&syn](std::vector<std::uint8_t> prefix) {
        // The prefix is a by-value copy, so it can grow into the whole packet while the shared SYN
        // stays unchanged for the other cases.
        prefix.insert(prefix.end(), syn.begin(), syn.end());
        return prefix;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> packet;
        bool packet_info;
        bool new_flow;
    };
    // With a promised prefix, only zero flags followed by 0x0800, the IPv4 protocol number, let
    // the packet through. In the last case the first four bytes of the IP header itself are read
    // as the prefix and do not match, so the SYN is dropped.
    const Case cases[] = {
        {"a SYN from a device without prefix", syn, false, true},
        {"a SYN behind its prefix", behind({0, 0, 0x08, 0x00}), true, true},
        {"a SYN behind the other platform's prefix", behind({0, 0, 0, 2}), true, false},
        {"a prefix naming IPv6", behind({0, 0, 0x86, 0xdd}), true, false},
        {"a packet the kernel cut short", behind({0, 1, 0x08, 0x00}), true, false},
        {"a packet shorter than the prefix", {0, 0, 8}, true, false},
        {"a SYN without the prefix the device promised", syn, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [worker, flows] = runtime::unbounded<worker::WorkerThreadMessage>();
        auto [udp, datagrams] = runtime::unbounded<net::tun::TunUdpSegment>();
        std::vector<std::unique_ptr<net::tun::nat_table::TunWorkerChannel>> channels;
        // The binding named worker hides the namespace, but a name before :: is looked up only
        // among namespaces and types, so worker:: still resolves here.
        channels.push_back(
            std::make_unique<net::tun::nat_table::ChannelTunWorker<worker::WorkerThreadMessage>>(std::move(worker)));
        // The load has one slot because there is one channel; the two counts belong together.
        auto dispatcher = net::tun::nat_table::GlobalTunNatTable::create(std::move(channels), std::move(udp),
                                                                     std::make_shared<runtime::WorkerLoad>(1));
        tun::tun_reader_sink(*dispatcher, zbytes::Bytes::from_vec_with_start(c.packet, 0), c.packet_info);
        // The sink runs on this thread and try_recv does not wait, so a new flow must already be
        // queued when the sink returns.
        auto message = flows.try_recv();
        ASSERT_EQ(message.has_value(), c.new_flow);
        if (message) {
            const auto& flow = std::get<worker::TunConnection>(*message);
            // The flow is named in the direction of the replies: its source is the address the
            // client dialled, its destination the client.
            EXPECT_EQ(flow.id.source, runtime::SocketAddr::v4({198, 18, 0, 9}, 443));
            EXPECT_EQ(flow.id.destination, runtime::SocketAddr::v4({198, 18, 0, 1}, 50000));
        }
    }
}

// Keeps a copy of each packet, since the spans only borrow the caller's bytes, and reports
// everything as written.
class CapturingWriter final : public net::tun::TunPacketWriter {
public:
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        std::size_t total = 0;
        for (const auto& p : packets) {
            written.emplace_back(p.begin(), p.end());
            total += p.size();
        }
        return total;
    }
    std::vector<std::vector<std::uint8_t>> written;
};

TEST(SynRejection, AnswersWithTheResetOfASegmentThatMeetsNoConnection) {
    struct Case {
        std::string name;
        TcpPacketSpec syn;
        bool packet_info;
        std::uint32_t seq;
        std::uint32_t ack;
        std::uint8_t flags;  // of the reset
    };
    // SYN and FIN each take one sequence number and each payload byte another: 1000 + 1 = 1001, 50
    // + 1 + 1 + 5 = 57, and 0xffffffff + 1 wraps to 0. When the segment carries an ACK, its number
    // 777 becomes the reset's sequence number and the reset has no ACK flag (0x04 instead of
    // 0x14).
    const Case cases[] = {
        {"a SYN: RST+ACK acknowledging it", {.seq = 1000, .flags = 0x02}, false, 0, 1001, 0x14},
        {"a SYN behind the prefix", {.seq = 0xffffffff, .flags = 0x02}, true, 0, 0, 0x14},
        {"a SYN with FIN and payload: both flags and the payload count",
         {.seq = 50, .flags = 0x03, .payload = "hello"}, false, 0, 57, 0x14},
        {"a SYN carrying an ACK: RST at its acknowledgment number", {.seq = 9, .ack = 777, .flags = 0x12}, false,
         777, 0, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The SYN is parsed bare in every case; packet_info only decides whether the written reset
        // gets a prefix.
        auto segment = net::tun::packet::parse_ipv4_tcp(zbytes::Bytes::from_vec_with_start(tcp_packet(c.syn), 0));
        ASSERT_TRUE(segment);
        CapturingWriter writer;
        ASSERT_TRUE(tun::write_syn_rejection_rst(*segment, c.packet_info, writer));
        ASSERT_EQ(writer.written.size(), 1u);
        std::vector<std::uint8_t> packet = writer.written[0];
        // Cutting the checked prefix off lets the fixed offsets below hold for both kinds of
        // device.
        if (c.packet_info) {
            ASSERT_GE(packet.size(), 4u);
            EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0x08, 0x00}));
            packet.erase(packet.begin(), packet.begin() + 4);
        }
        // A 20-byte IP header and a 20-byte TCP header, with no options and no payload.
        ASSERT_EQ(packet.size(), 40u);
        EXPECT_EQ(packet[9], 6);  // TCP
        // From the address the client dialled back to the client, ports swapped.
        EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 20),
                  (std::vector<std::uint8_t>{198, 18, 0, 9, 198, 18, 0, 1}));
        auto reset = net::tun::packet::parse_ipv4_tcp(zbytes::Bytes::from_vec_with_start(packet, 0));
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->source_port, 443);
        EXPECT_EQ(reset->destination_port, 50000);
        EXPECT_EQ(reset->seq, c.seq);
        EXPECT_EQ(reset->ack, c.ack);
        // The flags are byte 13 of the TCP header, which starts at 20.
        EXPECT_EQ(packet[33], c.flags);
        EXPECT_EQ(reset->window, 0);
    }
}

}  // namespace
}  // namespace vpn_stack
