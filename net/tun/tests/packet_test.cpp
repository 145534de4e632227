// Packet layouts, the in-place and copied data segments, parsing, and every checksum path
// against a plain RFC 1071 sum.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "net/tun/checksum.hpp"
#include "net/tun/device_writer.hpp"
#include "net/tun/packet.hpp"

namespace net::tun::packet {
namespace {

// RFC 1071 over big-endian 16-bit words, the odd byte padded with zero; the checksum as two
// bytes in network order.
std::array<std::uint8_t, 2> rfc1071(const std::vector<std::uint8_t>& data) {
    // 32 bits hold the sum of 65537 words of 0xffff, far more than the tests pass in, so the
    // carries can wait until the end.
    std::uint32_t sum = 0;
    // Comparing i + 1 with the size leaves an odd last byte out and also works for empty data,
    // where size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    // The odd byte is the high half of its word: a lone 0x01 counts as 0x0100 and gives the
    // checksum bytes fe ff.
    if (data.size() % 2 == 1) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto c = static_cast<std::uint16_t>(~sum);
    return {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
}

// Shows a checksum as it would lie in the packet when stored without a byte swap. On a
// little-endian host 0x1234 becomes 34 12, which can be compared with the network-order bytes of
// rfc1071.
std::array<std::uint8_t, 2> as_bytes(std::uint16_t memory_order) {
    std::array<std::uint8_t, 2> b;
    std::memcpy(b.data(), &memory_order, 2);
    return b;
}

const SocketId kFlow{runtime::SocketAddr::v4({198, 18, 3, 7}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 40000)};

// The TCP checksum as a receiver verifies it: pseudo-header, header with the field zeroed,
// payload.
std::array<std::uint8_t, 2> reference_tcp_checksum(std::span<const std::uint8_t> ip_packet) {
    // Bytes 12 to 19 of the IPv4 header are the two addresses. With the zero, protocol 6 and the
    // TCP length they make a 12-byte pseudo-header. The fixed offsets require an IP header of 20
    // bytes, without options.
    std::vector<std::uint8_t> buf(ip_packet.begin() + 12, ip_packet.begin() + 20);
    const std::size_t tcp_len = ip_packet.size() - 20;
    buf.push_back(0);
    buf.push_back(6);
    buf.push_back(static_cast<std::uint8_t>(tcp_len >> 8));
    buf.push_back(static_cast<std::uint8_t>(tcp_len));
    buf.insert(buf.end(), ip_packet.begin() + 20, ip_packet.end());
    // The TCP header starts at 12 in this buffer and its checksum field lies 16 bytes further on.
    // It must count as zero, since the sender computed the sum before filling it in.
    buf[12 + 16] = 0;
    buf[12 + 17] = 0;
    return rfc1071(buf);
}

TEST(Checksum, EveryPathMatchesRfc1071OnRandomPayloads) {
    // A fixed seed gives the same payloads on each run, so a failing length can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1320; ++n) lengths.push_back(n);
    for (std::size_t n : {84, 85, 960, 961}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        for (std::size_t offset : {0, 1, 3}) {  // unaligned payload starts too
            std::vector<std::uint8_t> storage(n + offset);
            for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
            const std::span<const std::uint8_t> payload(storage.data() + offset, n);
            const std::vector<std::uint8_t> plain(payload.begin(), payload.end());
            const auto want = rfc1071(plain);
            // The scalar, block and dispatching sums may hold different wide values for the same
            // bytes, so they are compared after folding and complementing.
            for (auto sum : {checksum::sum_scalar(payload, 0), checksum::sum_blocks64(payload, 0),
                             checksum::sum_blocks256(payload, 0), checksum::sum_payload(payload, 0)}) {
                ASSERT_EQ(as_bytes(static_cast<std::uint16_t>(~checksum::fold(sum))), want) << "length " << n;
            }
        }
    }
}

TEST(Checksum, SegmentsOfEveryLengthVerifyAsAReceiverChecksThem) {
    std::mt19937 rng(777);
    for (std::size_t n = 1; n <= 1320; ++n) {
        zbytes::BytesList q;
        // The 80 bytes in front leave room for the 40 header bytes, so this also covers segments
        // built inside the chunk.
        zbytes::Bytes chunk = zbytes::Bytes::with_headroom(n, 80);
        for (auto& b : chunk.as_mut_slice()) b = static_cast<std::uint8_t>(rng());
        q.push(std::move(chunk));
        // Random sequence and acknowledgment numbers vary the header words too, so carries out of
        // the header meet carries out of the payload.
        TcpHeaderFields f{.seq = static_cast<std::uint32_t>(rng()), .ack = static_cast<std::uint32_t>(rng()), .source_port = 443, .destination_port = 40000, .window = 100};
        f.flags.ack = true;
        zbytes::Bytes pkt = build_data_segment(kFlow, f, q, n, false);
        const auto s = pkt.as_slice();
        ASSERT_EQ(s.size(), 40 + n);
        // The TCP checksum lies at 20 + 16 in the packet.
        EXPECT_EQ((std::array<std::uint8_t, 2>{s[36], s[37]}), reference_tcp_checksum(s)) << "length " << n;
        const std::vector<std::uint8_t> ip(s.begin(), s.begin() + 20);
        // Summing a header with its own checksum in place gives 0xffff, whose complement is zero.
        // That is how a receiver verifies it.
        EXPECT_EQ(rfc1071(ip), (std::array<std::uint8_t, 2>{0, 0}));
    }
}

TEST(Packet, AckWithPrefixHasTheFixedLayout) {
    TcpHeaderFields f{.seq = 1, .ack = 2, .source_port = 443, .destination_port = 40000, .window = 103};
    f.flags.ack = true;
    std::array<std::uint8_t, kControlPacketBufferLen> buf;
    const std::size_t len = build_control_packet(buf, kFlow, f, true);
    // Four prefix bytes, 20 of IPv4 and 20 of TCP.
    ASSERT_EQ(len, 44u);
    const std::vector<std::uint8_t> head(buf.begin(), buf.begin() + 14);
    // The prefix ends in 0x0800, the protocol number of IPv4. The total length 0x28 is 40, so it
    // leaves the prefix out. After it come the don't-fragment bit, a time to live of 64 and
    // protocol 6.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 0, 0x08, 0x00, 0x45, 0, 0, 0x28, 0, 0, 0x40, 0, 0x40, 6}));
    // Rebuilding without the prefix puts the IP header at the start of the buffer, which the
    // offsets in the checks below rely on.
    EXPECT_EQ(build_control_packet(buf, kFlow, f, false), 40u);
    EXPECT_EQ(reference_tcp_checksum(std::span(buf.data(), 40)), (std::array<std::uint8_t, 2>{buf[36], buf[37]}));
    // Byte 33 is 20 + 13, the TCP flags: ACK alone.
    EXPECT_EQ(buf[33], 0x10);
}

TEST(Packet, DataSegmentIsBuiltInPlaceWhenTheChunkHasRoom) {
    zbytes::BytesList q;
    zbytes::Bytes chunk = zbytes::Bytes::with_headroom(1320, 80);
    // Taken before the chunk is moved into the queue, to compare addresses afterwards.
    const std::uint8_t* payload = chunk.as_slice().data();
    q.push(std::move(chunk));
    TcpHeaderFields f{.seq = 5, .ack = 6, .source_port = 443, .destination_port = 40000};
    zbytes::Bytes pkt = build_data_segment(kFlow, f, q, 1320, false);
    // Equal addresses prove that the payload was not copied: the 40 header bytes went into the
    // headroom just before it.
    EXPECT_EQ(pkt.as_slice().data() + 40, payload);
    EXPECT_TRUE(q.is_empty());
}

TEST(Packet, LongChunkIsCopiedOnceAndItsRestSentInPlace) {
    zbytes::BytesList q;
    zbytes::Bytes chunk = zbytes::Bytes::with_headroom(2000, 80);
    // A byte pattern that follows the index shows whether the copy took the right range.
    for (std::size_t i = 0; i < 2000; ++i) chunk.as_mut_slice()[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t* payload = chunk.as_slice().data();
    q.push(std::move(chunk));
    TcpHeaderFields f{.seq = 5, .ack = 6, .source_port = 443, .destination_port = 40000};
    zbytes::Bytes first = build_data_segment(kFlow, f, q, 1320, false);
    // The first segment needs storage of its own, because the headers of the second are written
    // into the chunk over bytes that the first one carries.
    EXPECT_NE(first.as_slice().data() + 40, payload);
    // The last payload byte of the segment: 1319 modulo 256 is 39.
    EXPECT_EQ(first.as_slice()[40 + 1319], static_cast<std::uint8_t>(1319));
    f.seq += 1320;
    zbytes::Bytes second = build_data_segment(kFlow, f, q, 680, false);
    // The remaining 680 bytes stay where they were. Their headers take the 40 bytes before payload
    // + 1320, which the first segment has already copied out.
    EXPECT_EQ(second.as_slice().data() + 40, payload + 1320);
    EXPECT_EQ(second.len(), 720u);
    EXPECT_TRUE(q.is_empty());
}

TEST(Packet, ForeignOrShortHeadroomChunksAreCopied) {
    // Static storage outlives any Bytes that refers to it, so the release callback has nothing to
    // free.
    static std::uint8_t foreign[100];
    zbytes::BytesList q;
    q.push(zbytes::Bytes::from_raw_parts(foreign, sizeof foreign, nullptr, [](void*, std::size_t) {}));
    TcpHeaderFields f{.source_port = 443, .destination_port = 40000};
    zbytes::Bytes pkt = build_data_segment(kFlow, f, q, 100, false);
    // The packet must live in memory of its own, since the borrowed array has no room in front for
    // headers.
    EXPECT_FALSE(pkt.is_remote());
    EXPECT_EQ(pkt.len(), 140u);
}

TEST(Packet, ParseReadsWhatTheBuilderWrote) {
    TcpHeaderFields f{.seq = 0xdeadbeef, .ack = 0x01020304, .source_port = 443, .destination_port = 40000, .window = 77};
    // NS shares a byte with the data offset while the other flags have their own, so the round
    // trip covers both places.
    f.flags = TcpFlags{.fin = true, .psh = true, .ack = true, .ns = true};
    // Three no-operation options and an end marker fill one 32-bit word. The TCP header length is
    // counted in such words, so it becomes 24 bytes.
    f.options = {1, 1, 1, 0};
    f.options_len = 4;
    zbytes::BytesList q;
    zbytes::Bytes chunk = zbytes::Bytes::with_size(3);
    std::memcpy(chunk.as_mut_slice().data(), "xyz", 3);
    q.push(std::move(chunk));
    zbytes::Bytes pkt = build_data_segment(kFlow, f, q, 3, false);
    // The parser takes the packet over; from here on the payload is read through the segment.
    auto seg = parse_ipv4_tcp(std::move(pkt));
    ASSERT_TRUE(seg.has_value());
    // The packet went from the flow's source to its destination; read back, the roles swap.
    EXPECT_EQ(seg->id.source, kFlow.destination);
    EXPECT_EQ(seg->id.destination, kFlow.source);
    EXPECT_EQ(seg->seq, 0xdeadbeef);
    EXPECT_EQ(seg->ack, 0x01020304u);
    EXPECT_EQ(seg->window, 77);
    EXPECT_EQ(seg->flags, f.flags);
    EXPECT_EQ(seg->options_len, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg->payload.as_slice().data()), 3), "xyz");
}

TEST(Packet, MalformedPacketsAreRefused) {
    TcpHeaderFields f{.source_port = 1, .destination_port = 2};
    std::array<std::uint8_t, kControlPacketBufferLen> buf;
    const std::size_t len = build_control_packet(buf, kFlow, f, false);
    // An intact 40-byte packet without a prefix. The cases work on copies of it, so one mutation
    // can't affect the next.
    const std::vector<std::uint8_t> good(buf.begin(), buf.begin() + len);
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> mutate;
        ParseFailure want;
    };
    // The lengths are wrong against this 40-byte packet: 0x44 claims a 16-byte IP header, a total
    // of 41 exceeds the buffer by one, and a data offset of 6 words needs 24 bytes where 20 are
    // left.
    const std::vector<Case> cases = {
        {"19 bytes", [](auto& p) { p.resize(19); }, ParseFailure::Malformed},
        {"IPv6", [](auto& p) { p[0] = 0x65; }, ParseFailure::Malformed},
        {"header length 4 words", [](auto& p) { p[0] = 0x44; }, ParseFailure::Malformed},
        {"total length beyond the buffer", [](auto& p) { p[3] = 41; }, ParseFailure::Malformed},
        {"data offset 4", [](auto& p) { p[32] = 0x40; }, ParseFailure::Malformed},
        {"data offset beyond the packet", [](auto& p) { p[32] = 0x60; }, ParseFailure::Malformed},
        {"option length beyond the header",
         [](auto& p) {
             // The header and total length grow by four bytes along with the buffer, so the data
             // offset is valid here. What is left to refuse is the option, which claims 9 bytes
             // where 4 exist.
             p[32] = 0x60;
             p[3] = 44;
             p.insert(p.end(), {2, 9, 0, 0});
         },
         ParseFailure::Malformed},
        {"ICMP", [](auto& p) { p[9] = 1; }, ParseFailure::NotTcp},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> p = good;
        c.mutate(p);
        auto parsed = parse_ipv4_tcp(zbytes::Bytes::from_vec_with_start(p, 0));
        // Must stop the test on success, because error() may only be read when there is no value.
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error(), c.want) << c.name;
    }
}

TEST(Packet, AssemblerPrependsHeadersOutermostFirst) {
    const std::uint8_t outer[] = {1, 2};
    const std::uint8_t inner[] = {3};
    const std::uint8_t payload[] = {9, 9};
    // Headers are listed in wire order: outer ends up at the front and inner directly before the
    // payload.
    zbytes::Bytes p = assemble_packet(payload, {outer, inner});
    const std::vector<std::uint8_t> got(p.as_slice().begin(), p.as_slice().end());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 9, 9}));
    EXPECT_EQ(icmp_header_error("x").to_string(), "build outer ICMP IPv4 header failed: x");
}

TEST(SliceCallbackWriter, SkipsEmptyWritesAndReportsTheCallbacksError) {
    int calls = 0;
    // Captured by reference, so the test can switch the callback from success to failure between
    // writes.
    int result = 0;
    SliceCallbackWriter w([&](std::span<const PacketSlice> slices) {
        ++calls;
        EXPECT_EQ(slices.size(), 2u);
        return result;
    });
    const std::uint8_t a[3] = {};
    // Nothing to send is a success of zero bytes and must not reach the callback; the count stays
    // at 0 after both empty forms.
    EXPECT_EQ(*w.write({}), 0u);
    const std::span<const std::uint8_t> empties[2] = {{}, {}};
    EXPECT_EQ(*w.write_vectored(empties), 0u);
    EXPECT_EQ(calls, 0);
    const std::span<const std::uint8_t> two[2] = {a, a};
    // A callback result of 0 means success, and the writer then reports the sum of the slices, 3 +
    // 3.
    EXPECT_EQ(*w.write_vectored(two), 6u);
    // A nonzero result is taken as an errno value and comes back as the write's error.
    result = EIO;
    EXPECT_EQ(w.write_vectored(two).error().raw_os_error(), EIO);
    EXPECT_EQ(calls, 2);
}

// The device writer over one end of a packet socket pair, which keeps message boundaries as
// the TUN device keeps packet boundaries.
class DeviceWriterTest : public ::testing::Test {
protected:
    // Non-blocking, so that reading an empty socket fails at once instead of hanging the test.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // Every message the writer produced.
    std::vector<std::vector<std::uint8_t>> written() {
        std::vector<std::vector<std::uint8_t>> out;
        // Larger than the longest IPv4 packet, 65535 bytes, plus a virtio-net header. A packet
        // socket cuts off whatever doesn't fit the buffer.
        std::vector<std::uint8_t> buf(70000);
        for (;;) {
            const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), 0);
            // Once the queue is drained recv returns -1, which ends the loop.
            if (n < 0) break;
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    }

    // If socketpair fails, TearDown still runs, and closing -1 merely returns an error.
    int fds_[2] = {-1, -1};
};

// Describes one packet for build_segments. The defaults let a test give just the sequence number
// and the length.
struct SegmentSpec {
    std::uint32_t seq;
    std::size_t len;  // 0: a bare ACK
    bool psh = false;
    std::uint32_t ack = 77;
};

// Turns the specs into finished packets of one flow, in order. The fill byte runs on across
// segments, so equal-sized neighbours differ: after 1320 bytes from 1, the second starts at 41.
std::vector<zbytes::Bytes> build_segments(std::initializer_list<SegmentSpec> specs) {
    std::vector<zbytes::Bytes> out;
    std::uint8_t fill = 1;
    for (const SegmentSpec& s : specs) {
        TcpHeaderFields f{.seq = s.seq, .ack = s.ack, .source_port = 443, .destination_port = 40000, .window = 103};
        f.flags = TcpFlags{.psh = s.psh, .ack = true};
        // Without payload there is nothing to queue, so the control builder writes into a stack
        // buffer and the packet is copied out at its real length.
        if (s.len == 0) {
            std::array<std::uint8_t, kControlPacketBufferLen> buf;
            const std::size_t n = build_control_packet(buf, kFlow, f, false);
            zbytes::Bytes p = zbytes::Bytes::with_size(n);
            std::memcpy(p.as_mut_slice().data(), buf.data(), n);
            out.push_back(std::move(p));
            continue;
        }
        zbytes::Bytes chunk = zbytes::Bytes::with_headroom(s.len, 80);
        for (auto& b : chunk.as_mut_slice()) b = fill++;
        zbytes::BytesList q(std::move(chunk));
        out.push_back(build_data_segment(kFlow, f, q, s.len, false));
    }
    return out;
}

// Reads a big-endian field, as IP and TCP store them: 05 28 gives 1320. The byte at at + 1 must
// exist.
std::uint16_t get16(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// A packet goes down as it is, behind a zeroed virtio-net header (no offload, checksums
// complete) in offload mode; an empty one is skipped.
TEST_F(DeviceWriterTest, EachPacketGoesDownWholeInEitherMode) {
    const auto packets = build_segments({{1000, 1320}, {2320, 1320}, {3640, 0}});
    std::vector<std::span<const std::uint8_t>> spans;
    for (const auto& p : packets) spans.push_back(p.as_slice());
    // The empty span sits between real packets, so a writer that stopped at it would lose the
    // rest. Since it yields no message, got and packets keep the same indexes.
    spans.insert(spans.begin() + 1, std::span<const std::uint8_t>{});
    for (TunDeviceMode mode : {TunDeviceMode::Plain, TunDeviceMode::Offload}) {
        const std::size_t header = mode == TunDeviceMode::Offload ? kVirtioHeaderLen : 0;
        // Both rounds use the same descriptor and TearDown closes it, so the test relies on the
        // writer leaving it open.
        TunFdWriter writer(fds_[0], mode);
        // The result counts packet bytes, 2760 in both modes, without the virtio-net headers.
        EXPECT_EQ(*writer.write_vectored(spans), 2 * 1360u + 40u);
        const auto got = written();
        ASSERT_EQ(got.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& packet = packets[i].as_slice();
            ASSERT_EQ(got[i].size(), header + packet.size());
            EXPECT_TRUE(std::all_of(got[i].begin(), got[i].begin() + header, [](auto b) { return b == 0; }));
            EXPECT_TRUE(std::equal(got[i].begin() + header, got[i].end(), packet.begin(), packet.end()));
        }
    }
}

// A super-packet goes down behind a virtio-net header that asks for segments of the given
// size (no segmentation when the payload fits one) and the checksum completed at 20 + 16,
// then its headers and the payload's pieces in order. The headers state the whole length,
// carry the flags given and a TCP checksum that, completed over the TCP bytes, verifies.
TEST_F(DeviceWriterTest, OffloadModeWritesASuperPacketBehindASegmentationHeader) {
    // The pieces are payload lengths; segmented says whether the device should be asked to split
    // the packet.
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        bool psh;
        bool segmented;
    };
    // The cases cover 4460 bytes in one piece, 22325 bytes across uneven pieces, the size limit,
    // and exactly 1320 bytes, where there is nothing to split.
    const Case cases[] = {
        {"several segments in one piece", {3 * 1320 + 500}, true, true},
        {"pieces of any length", {1000, 20000, 5, 1320}, false, true},
        {"the largest", {kMaxSuperPacketPayload}, false, true},
        {"one segment's worth", {1320}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> pieces;
        std::vector<std::span<const std::uint8_t>> spans;
        std::vector<std::uint8_t> payload;
        std::uint8_t fill = 1;
        for (std::size_t len : c.pieces) {
            auto& piece = pieces.emplace_back(len);
            for (auto& b : piece) b = fill++;
            // The joined copy is what the written message must contain, however the payload was
            // cut up.
            payload.insert(payload.end(), piece.begin(), piece.end());
        }
        for (const auto& piece : pieces) spans.emplace_back(piece);
        TcpHeaderFields f{.seq = 5000, .ack = 77, .source_port = 443, .destination_port = 40000, .window = 103};
        f.flags = TcpFlags{.psh = c.psh, .ack = true};
        const auto headers = super_packet_headers(kFlow, f, payload.size());

        TunFdWriter writer(fds_[0], TunDeviceMode::Offload);
        ASSERT_TRUE(writer.write_super_packet(headers, spans, 1320).has_value());
        const auto got = written();
        // The headers and all pieces must leave in one write, because the socket, like the device,
        // takes each write as a packet of its own.
        ASSERT_EQ(got.size(), 1u);
        const auto& msg = got[0];
        ASSERT_EQ(msg.size(), kVirtioHeaderLen + 40 + payload.size());
        // flags NEEDS_CSUM, GSO TCPv4 or none, header length 40, segment size, checksum at 20 + 16.
        std::uint16_t fields[4];
        // These four fields are in host byte order, unlike the packet's own, so they are copied
        // out instead of read with get16.
        std::memcpy(fields, msg.data() + 2, 8);
        EXPECT_EQ(msg[0], 1);
        EXPECT_EQ(msg[1], c.segmented ? 1 : 0);
        EXPECT_EQ(fields[0], 40);
        EXPECT_EQ(fields[1], c.segmented ? 1320 : 0);
        EXPECT_EQ(fields[2], 20);
        EXPECT_EQ(fields[3], 16);
        const std::vector<std::uint8_t> packet(msg.begin() + kVirtioHeaderLen, msg.end());
        EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 40, headers.begin()));
        EXPECT_TRUE(std::equal(packet.begin() + 40, packet.end(), payload.begin(), payload.end()));

        // The total length covers the 40 header bytes and the whole payload, not one segment, and
        // has to fit 16 bits even for the largest case.
        EXPECT_EQ(get16(packet, 2), packet.size());
        EXPECT_EQ(rfc1071(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 20)),
                  (std::array<std::uint8_t, 2>{0, 0}));
        // The sequence number lies at 20 + 4 and is joined from two halves.
        EXPECT_EQ(get16(packet, 24) << 16 | get16(packet, 26), 5000u);
        // 0x18 is PSH with ACK, 0x10 is ACK alone.
        EXPECT_EQ(packet[33], c.psh ? 0x18 : 0x10);
        EXPECT_EQ(get16(packet, 34), 103);
        // The partial checksum is the pseudo-header sum: the device completes it over the TCP
        // bytes into the checksum a receiver verifies.
        std::vector<std::uint8_t> check(packet.begin() + 12, packet.begin() + 20);
        const std::size_t tcp_len = packet.size() - 20;
        check.insert(check.end(), {0, 6, static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len)});
        // rfc1071 returns the complement of the sum, while the packet holds the sum itself, so the
        // packet's bytes are inverted before comparing.
        EXPECT_EQ(rfc1071(check), (std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(~packet[36]),
                                                                static_cast<std::uint8_t>(~packet[37])}));
    }
}

// An interface name has 16 bytes on Linux including its final zero, so 15 characters are the most.
// The second name has 16 and the first has none.
TEST(Device, ANameTheKernelCannotTakeIsRefusedBeforeOpening) {
    for (const char* name : {"", "sixteen-bytes-xx"}) {
        const auto opened = open_tun_device(name, TunDeviceMode::Offload);
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error().kind(), common::IoErrorKind::InvalidInput) << name;
    }
}

TEST(DeviceWriter, AWriteErrorIsReturned) {
    const auto packets = build_segments({{1000, 1320}, {2320, 1320}});
    std::vector<std::span<const std::uint8_t>> spans;
    for (const auto& p : packets) spans.push_back(p.as_slice());
    for (TunDeviceMode mode : {TunDeviceMode::Plain, TunDeviceMode::Offload}) {
        // The invalid descriptor makes the system call fail with EBADF, which must come back
        // unchanged in both modes.
        TunFdWriter writer(-1, mode);
        EXPECT_EQ(writer.write_vectored(spans).error().raw_os_error(), EBADF);
    }
    TcpHeaderFields f{.seq = 1000, .ack = 77, .source_port = 443, .destination_port = 40000, .window = 103};
    f.flags = TcpFlags{.ack = true};
    // 3000 bytes exceed one 1320-byte segment, so the error is also checked on the path that asks
    // for segmentation.
    const std::vector<std::uint8_t> payload(3000, 1);
    const std::span<const std::uint8_t> piece(payload);
    EXPECT_EQ(TunFdWriter(-1, TunDeviceMode::Offload)
                  .write_super_packet(super_packet_headers(kFlow, f, payload.size()), std::span(&piece, 1), 1320)
                  .error()
                  .raw_os_error(),
              EBADF);
}

}  // namespace
}  // namespace net::tun::packet
