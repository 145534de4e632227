/*
 * Splits IPv4 packets to fit an MTU and puts received fragments back together. The reassembler
 * keeps unfinished datagrams in a list ordered by arrival of their first seen fragment, with an
 * index from key to list position and a running byte total; the three must change together. Each
 * fragment first expires old datagrams, is then checked against the pieces held, and is stored
 * only if it fits the limits. The datagram is returned by the call that fills its last gap.
 */
#include "net/tun/fragments.hpp"

#include <algorithm>
#include <cstring>

#include "net/tun/big_endian.hpp"
#include "net/tun/checksum.hpp"
#include "net/tun/packet.hpp"
#include "runtime/runtime.hpp"

namespace net::tun::packet {
namespace {

constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kMoreFragments = 0x2000;
// Offsets are counted in units of 8 bytes.
constexpr std::uint16_t kOffsetMask = 0x1fff;


// Length, flags and offset set in `header`, then its checksum.
void finish_header(std::span<std::uint8_t> header, std::size_t total, std::uint16_t flags_and_offset) {
    put16(header.data() + 2, static_cast<std::uint16_t>(total));
    put16(header.data() + 6, flags_and_offset);
    // The checksum covers its own field, so that must be zero while summing. The result is already
    // in memory order and is copied with memcpy; put16 would swap it on a little-endian machine.
    put16(header.data() + 10, 0);
    const std::uint16_t sum = checksum::ipv4_header(header);
    std::memcpy(header.data() + 10, &sum, 2);
}

}  // namespace

// The first fragment has offset 0 but more to follow, and the last has an offset but nothing to
// follow, so either one is enough. The packet must have at least 8 bytes.
bool is_ipv4_fragment(std::span<const std::uint8_t> packet) noexcept {
    const std::uint16_t flags = get16(packet.data() + 6);
    return (flags & (kMoreFragments | kOffsetMask)) != 0;
}

// A packet within the MTU comes back unchanged as the only element, without the new
// identification. No value means that the MTU can't hold the header and 8 payload bytes.
std::optional<std::vector<std::vector<std::uint8_t>>> fragment_ipv4(std::span<const std::uint8_t> packet,
                                                                    std::size_t mtu, std::uint16_t identification) {
    std::vector<std::vector<std::uint8_t>> out;
    if (packet.size() <= mtu) {
        out.emplace_back(packet.begin(), packet.end());
        return out;
    }
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (mtu < ihl + 8) {
        return std::nullopt;
    }
    // Every fragment but the last carries a multiple of 8 payload bytes.
    const std::size_t step = (mtu - ihl) / 8 * 8;
    const auto payload = packet.subspan(ihl);
    // The input may itself be a fragment. Its pieces then continue from its own offset, and the
    // last one keeps the more-fragments flag if the input had it.
    const std::uint16_t base_offset = get16(packet.data() + 6) & kOffsetMask;
    const bool more_after = (get16(packet.data() + 6) & kMoreFragments) != 0;
    for (std::size_t at = 0; at < payload.size(); at += step) {
        const std::size_t n = std::min(step, payload.size() - at);
        const bool last = at + n == payload.size();
        std::vector<std::uint8_t>& fragment = out.emplace_back(ihl + n);
        std::memcpy(fragment.data(), packet.data(), ihl);
        std::memcpy(fragment.data() + ihl, payload.data() + at, n);
        put16(fragment.data() + 4, identification);
        const auto offset = static_cast<std::uint16_t>(base_offset + at / 8);
        const std::uint16_t flags = (last && !more_after) ? 0 : kMoreFragments;
        finish_header(std::span<std::uint8_t>(fragment.data(), ihl), fragment.size(),
                      static_cast<std::uint16_t>(flags | offset));
    }
    return out;
}

std::size_t Ipv4Reassembler::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t h = (std::uint64_t{k.source} << 32) ^ k.destination;
    // Identification and protocol fill 24 bits without overlapping; the multiplication spreads
    // them upwards, and the final shift brings high bits back down for tables that use the low
    // ones.
    h ^= (std::uint64_t{k.identification} << 8 | k.protocol) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

Ipv4Reassembler::Ipv4Reassembler(ReassemblyLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

// An empty clock means real time; a supplied one controls expiry.
runtime::Time Ipv4Reassembler::now() const { return clock_ ? clock_() : runtime::Time::now(); }

// The index entry goes first because its key is read from the list node. Afterwards the iterator
// and any reference to the datagram are dead.
void Ipv4Reassembler::drop(Order::iterator it) {
    bytes_ -= it->cost;
    index_.erase(it->key);
    order_.erase(it);
}

// Datagrams are appended with their start time, so the oldest is at the front and the loop can
// stop at the first one still within the limit. Later fragments don't extend the time.
void Ipv4Reassembler::expire() {
    const runtime::Time t = now();
    while (!order_.empty() && t.duration_since_time(order_.front().started) >= limits_.timeout) {
        ++counters_.dropped_timed_out;
        drop(order_.begin());
    }
}

// Evicts from the oldest on but spares `keep`, the datagram about to grow. If that is the only one
// left, the limit may still be exceeded, so the caller has to check again. With a limit of 10000,
// 9000 held and a cost of 1500, evicting one datagram of 3000 is enough.
void Ipv4Reassembler::make_room(std::size_t cost, Order::iterator keep) {
    while (bytes_ + cost > limits_.max_bytes && !order_.empty()) {
        auto oldest = order_.begin();
        if (oldest == keep) {
            if (std::next(oldest) == order_.end()) return;
            oldest = std::next(oldest);
        }
        ++counters_.dropped_evicted;
        drop(oldest);
    }
}

// Needs a known end, the first fragment's header and pieces without gaps, which `add` establishes
// before calling.
zbytes::Bytes Ipv4Reassembler::assemble(const Datagram& d) const {
    const std::size_t ihl = d.first_header.size();
    zbytes::Bytes whole = zbytes::Bytes::with_size(ihl + *d.end);
    std::uint8_t* out = whole.as_mut_slice().data();
    std::memcpy(out, d.first_header.data(), ihl);
    for (const auto& [offset, bytes] : d.pieces) {
        std::memcpy(out + ihl + offset, bytes.data(), bytes.size());
    }
    // A zero flags word removes the fragment marks, and the length now covers the whole datagram.
    finish_header(std::span<std::uint8_t>(out, ihl), ihl + *d.end, 0);
    return whole;
}

std::optional<zbytes::Bytes> Ipv4Reassembler::add(zbytes::Bytes packet) {
    const auto s = packet.as_slice();
    const auto header = parse_ipv4_header(s);
    if (!header) {
        return std::nullopt;
    }
    const std::size_t ihl = header->header_len;
    const std::size_t total = header->total_len;
    if (!is_ipv4_fragment(s)) {
        return packet;
    }
    // Must run before the lookup, since it may remove the very datagram that this fragment belongs
    // to.
    expire();
    const std::uint16_t flags = get16(s.data() + 6);
    const bool more = (flags & kMoreFragments) != 0;
    const std::size_t offset = static_cast<std::size_t>(flags & kOffsetMask) * 8;
    // Bounded by the header's total length, so padding after the packet isn't taken for payload.
    const auto payload = s.subspan(ihl, total - ihl);
    const std::size_t end = offset + payload.size();
    const Key key{get32(s.data() + 12), get32(s.data() + 16), get16(s.data() + 4), s[9]};

    auto found = index_.find(key);
    auto it = found != index_.end() ? found->second : order_.end();
    // Captures `it` by reference and so also drops an entry inserted further down. Callers must
    // return at once, because `d` no longer exists after that.
    const auto inconsistent = [&] {
        ++counters_.dropped_inconsistent;
        if (it != order_.end()) drop(it);
        return std::nullopt;
    };
    // A fragment with nothing in it, a middle piece that isn't a multiple of 8 bytes, or one
    // reaching past the largest datagram can't belong to a datagram that is whole.
    if (payload.empty() || (more && payload.size() % 8 != 0) || end + ihl > kMaxIpv4DatagramLen) {
        return inconsistent();
    }
    if (it == order_.end()) {
        if (order_.size() >= limits_.max_datagrams) {
            ++counters_.dropped_evicted;
            drop(order_.begin());
        }
        // Appending keeps the list sorted by start time, which expiry and eviction rely on.
        it = order_.insert(order_.end(), Datagram{key, now(), {}, {}, 0, std::nullopt, 0});
        index_.emplace(key, it);
    }
    Datagram& d = *it;
    // Where the datagram ends: told once by the last fragment, and nothing may lie beyond.
    if (!more) {
        if (d.end && *d.end != end) return inconsistent();
        // Pieces are sorted and never overlap, so the last one reaches furthest and is the only
        // one to check.
        if (!d.pieces.empty() && std::prev(d.pieces.end())->first + std::prev(d.pieces.end())->second.size() > end) {
            return inconsistent();
        }
        d.end = end;
    } else if (d.end && end > *d.end) {
        return inconsistent();
    }
    // The neighbours by offset: an exact duplicate is ignored, any other overlap drops all.
    auto next = d.pieces.lower_bound(offset);
    // Offset and length decide what a duplicate is; the bytes aren't compared, and the first copy
    // stays.
    if (next != d.pieces.end() && next->first == offset && next->second.size() == payload.size()) {
        return std::nullopt;
    }
    // With pieces at 0 to 1480 and from 2960 on, a fragment of 1480 to 2960 touches both
    // neighbours and is accepted, since the ends are exclusive.
    if (next != d.pieces.end() && next->first < end) return inconsistent();
    if (next != d.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > offset) {
        return inconsistent();
    }
    if (offset == 0) {
        d.first_header.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ihl));
    }
    // The fixed share per fragment makes many tiny ones count towards the byte limit too.
    const std::size_t cost = payload.size() + kFragmentCost;
    make_room(cost, it);
    if (bytes_ + cost > limits_.max_bytes) {
        ++counters_.dropped_evicted;
        drop(it);
        return std::nullopt;
    }
    d.pieces.emplace(offset, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    d.received += payload.size();
    d.cost += cost;
    bytes_ += cost;
    // Without overlaps or bytes beyond the end, a received count equal to the end means there are
    // no gaps.
    if (!d.end || d.received != *d.end || d.first_header.empty()) {
        return std::nullopt;
    }
    // The earlier check used this fragment's own header, but the first one's may be longer: an end
    // of 65500 fits into 65535 with 20 bytes of header, not with 60.
    if (d.first_header.size() + *d.end > kMaxIpv4DatagramLen) {
        return inconsistent();
    }
    // Assembled before the drop, which destroys `d`.
    zbytes::Bytes whole = assemble(d);
    ++counters_.completed;
    drop(it);
    return whole;
}

}  // namespace net::tun::packet
