// IPv4 fragments: cut to an MTU and put back together, with the drops a host's stack makes and
// the bounds that keep a flood of fragments from holding memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "net/tun/checksum.hpp"
#include "net/tun/fragments.hpp"
#include "net/tun/packet.hpp"

namespace net::tun::packet {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// A UDP datagram of `payload_len` bytes from 198.18.0.1 to 203.0.113.1 with identification
// `id` (DF clear), header options of `options_len` bytes.
Packet datagram(std::size_t payload_len, std::uint16_t id = 7, std::size_t options_len = 0) {
    const std::size_t ihl = kIpv4HeaderLen + options_len;
    Packet p(ihl + 8 + payload_len);
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id);
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[8] = {198, 18, 0, 1, 203, 0, 113, 1};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    for (std::size_t i = 0; i < options_len; ++i) p[kIpv4HeaderLen + i] = 1;  // NOP options
    const std::uint16_t sum = checksum::ipv4_header(std::span<const std::uint8_t>(p.data(), ihl));
    std::memcpy(p.data() + 10, &sum, 2);
    for (std::size_t i = ihl; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return p;
}

zbytes::Bytes bytes(const Packet& p) { return zbytes::Bytes::from_vec_with_start(p, 0); }
Packet vec(const zbytes::Bytes& b) { return Packet(b.as_slice().begin(), b.as_slice().end()); }
std::uint16_t flags_offset(const Packet& p) { return static_cast<std::uint16_t>((p[6] << 8) | p[7]); }

// A hand-made fragment of `whole`: payload bytes [from, to) after the IPv4 header.
Packet piece(const Packet& whole, std::size_t from, std::size_t to, bool more) {
    const std::size_t ihl = (whole[0] & 0x0f) * 4u;
    Packet p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ihl));
    p.insert(p.end(), whole.begin() + static_cast<std::ptrdiff_t>(ihl + from),
             whole.begin() + static_cast<std::ptrdiff_t>(ihl + to));
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    const std::uint16_t fo = static_cast<std::uint16_t>((more ? 0x2000 : 0) | from / 8);
    p[6] = static_cast<std::uint8_t>(fo >> 8);
    p[7] = static_cast<std::uint8_t>(fo);
    return p;
}

TEST(Ipv4Fragmenting, PiecesFitTheMtuAndCarryTheirPlace) {
    const Packet whole = datagram(3000, 0x1234, 4);
    EXPECT_EQ(fragment_ipv4(whole, 4000, 9), std::vector<Packet>{whole});  // fits: unchanged
    EXPECT_FALSE(fragment_ipv4(whole, 24 + 7, 9));                        // no room for 8 bytes

    const auto fragments = fragment_ipv4(whole, 1380, 0xbeef);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), 3u);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
        const Packet& f = (*fragments)[i];
        const bool last = i + 1 == fragments->size();
        EXPECT_LE(f.size(), 1380u);
        EXPECT_EQ((f[2] << 8) | f[3], static_cast<int>(f.size()));
        EXPECT_EQ((f[4] << 8) | f[5], 0xbeef);
        EXPECT_EQ(flags_offset(f), (last ? 0 : 0x2000) | offset / 8) << i;  // DF clear
        EXPECT_EQ(f[20], 1);  // the options go with every piece
        EXPECT_EQ(checksum::ipv4_header(std::span<const std::uint8_t>(f.data(), 24)), 0);
        if (!last) {
            EXPECT_EQ((f.size() - 24) % 8, 0u);
        }
        offset += f.size() - 24;
    }
    EXPECT_EQ(offset, whole.size() - 24);
}

// The arrival orders and faults a reassembler meets: what comes out of a series of pieces.
TEST(Ipv4Reassembly, PutsDatagramsBackOrDropsThemWhole) {
    const Packet whole = datagram(3000);
    const Packet with_options = datagram(2000, 8, 8);
    const auto cut = *fragment_ipv4(whole, 1380, 7);
    const auto cut_options = *fragment_ipv4(with_options, 600, 8);
    const std::size_t last_start = whole.size() - 20 - (cut[2].size() - 20);
    struct Case {
        std::string name;
        std::vector<Packet> pieces;
        std::optional<Packet> expected;  // the datagram that comes out with the last piece
    };
    const Case cases[] = {
        {"in order", cut, whole},
        {"last first", {cut[2], cut[1], cut[0]}, whole},
        {"first last", {cut[1], cut[2], cut[0]}, whole},
        {"an exact duplicate is ignored", {cut[0], cut[0], cut[1], cut[2]}, whole},
        {"header options of the first piece", cut_options, with_options},
        {"a piece that overlaps another", {cut[0], piece(whole, 1352, 2704, true), cut[1], cut[2]}, std::nullopt},
        {"a shorter piece at a taken offset", {cut[0], piece(whole, 1360, 1368, true), cut[1], cut[2]}, std::nullopt},
        {"two different ends", {cut[2], piece(whole, last_start, last_start + 8, false), cut[0], cut[1]},
         std::nullopt},
        {"a piece past the end", {cut[2], piece(datagram(3100), 3008, 3016, true), cut[0], cut[1]}, std::nullopt},
        {"a middle piece not a multiple of 8", {cut[0], piece(whole, 1360, 1365, true), cut[1], cut[2]},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ipv4Reassembler reassembler;
        std::optional<zbytes::Bytes> out;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            out = reassembler.add(bytes(c.pieces[i]));
            if (i + 1 < c.pieces.size()) {
                EXPECT_FALSE(out) << "after piece " << i;
            }
        }
        ASSERT_EQ(out.has_value(), c.expected.has_value());
        if (out) {
            EXPECT_EQ(vec(*out), *c.expected);
            EXPECT_EQ(reassembler.counters().completed, 1u);
            EXPECT_EQ(reassembler.datagrams(), 0u);
        } else {
            EXPECT_EQ(reassembler.counters().dropped_inconsistent, 1u);
        }
    }
}

TEST(Ipv4Reassembly, WholePacketsPassAndOversizedDatagramsDrop) {
    Ipv4Reassembler reassembler;
    const Packet whole = datagram(100);
    auto out = reassembler.add(bytes(whole));
    ASSERT_TRUE(out);
    EXPECT_EQ(vec(*out), whole);
    // A last piece that would make the datagram longer than 65,535 bytes.
    Packet far = piece(datagram(100), 0, 16, false);
    far[6] = 0x1f;
    far[7] = 0xff;  // offset 65,528
    EXPECT_FALSE(reassembler.add(bytes(far)));
    EXPECT_EQ(reassembler.counters().dropped_inconsistent, 1u);
    EXPECT_EQ(reassembler.datagrams(), 0u);
    // A 65,507-byte UDP payload, the largest, comes back whole.
    const Packet largest = datagram(65507);
    std::optional<zbytes::Bytes> last;
    const auto pieces = fragment_ipv4(largest, 1380, 7);
    for (const auto& f : *pieces) last = reassembler.add(bytes(f));
    ASSERT_TRUE(last);
    EXPECT_EQ(vec(*last), largest);
}

// First pieces that never complete, on a fake clock: the reassembler holds at most its caps,
// gives everything up at the time-out, and a datagram that completes still comes through.
TEST(Ipv4Reassembly, FloodOfIncompleteDatagramsStaysBounded) {
    runtime::Time now{1000, 0};
    const ReassemblyLimits limits{.max_datagrams = 64, .max_bytes = 64 * 1024, .timeout = 30s};
    Ipv4Reassembler reassembler(limits, [&now] { return now; });
    std::size_t most_datagrams = 0;
    std::size_t most_bytes = 0;
    for (std::uint16_t id = 0; id < 5000; ++id) {
        const Packet first = (*fragment_ipv4(datagram(3000, id), 1380, id))[0];
        EXPECT_FALSE(reassembler.add(bytes(first)));
        most_datagrams = std::max(most_datagrams, reassembler.datagrams());
        most_bytes = std::max(most_bytes, reassembler.bytes_held());
    }
    EXPECT_LE(most_datagrams, limits.max_datagrams);
    EXPECT_LE(most_bytes, limits.max_bytes);
    EXPECT_GT(reassembler.counters().dropped_evicted, 0u);

    // A datagram whose pieces arrive within the flood is whole.
    const auto cut = *fragment_ipv4(datagram(3000, 60000), 1380, 60000);
    EXPECT_FALSE(reassembler.add(bytes(cut[0])));
    EXPECT_FALSE(reassembler.add(bytes((*fragment_ipv4(datagram(3000, 1), 1380, 59999))[0])));
    EXPECT_FALSE(reassembler.add(bytes(cut[1])));
    EXPECT_TRUE(reassembler.add(bytes(cut[2])));

    // Nothing more arrives: just before the time-out everything is held, at it nothing is.
    const std::size_t held = reassembler.datagrams();
    EXPECT_GT(held, 0u);
    now = runtime::Time{1029, 999'999'999};
    reassembler.expire();
    EXPECT_EQ(reassembler.datagrams(), held);
    now = runtime::Time{1030, 0};
    reassembler.expire();
    EXPECT_EQ(reassembler.datagrams(), 0u);
    EXPECT_EQ(reassembler.bytes_held(), 0u);
    EXPECT_EQ(reassembler.counters().dropped_timed_out, held);
}

}  // namespace
}  // namespace net::tun::packet
