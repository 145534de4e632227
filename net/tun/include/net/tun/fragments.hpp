#pragma once
// IPv4 fragments on the TUN side, as a host's own stack handles them: fragments read from the
// device are put back together before anything looks at their transport header, and
// datagrams written to the device that are larger than its MTU leave it as fragments.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/time.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun::packet {

// The largest IPv4 datagram, header included.
inline constexpr std::size_t kMaxIpv4DatagramLen = 65535;

// True when the IPv4 packet is a fragment: more fragments follow, or its offset is not zero.
// The packet must hold at least an IPv4 header.
bool is_ipv4_fragment(std::span<const std::uint8_t> packet) noexcept;

// Cuts an IPv4 packet into fragments of at most `mtu` bytes each (DF cleared, the offsets and
// more-fragments flags set, `identification` in each, header checksums written); a packet
// that fits is returned alone and unchanged. Options of the header are copied into every
// fragment. None for an `mtu` that can't carry 8 payload bytes behind the header.
std::optional<std::vector<std::vector<std::uint8_t>>> fragment_ipv4(std::span<const std::uint8_t> packet,
                                                                    std::size_t mtu, std::uint16_t identification);

struct ReassemblyLimits {
    // Datagrams being put together at once.
    std::size_t max_datagrams = 64;
    // Bytes held by their fragments, counted with a fixed cost per fragment.
    std::size_t max_bytes = 4 * 1024 * 1024;
    // From a datagram's first fragment to its last (RFC 791 suggests 15 s to 2 min).
    runtime::Duration timeout = std::chrono::seconds(30);
};

// What became of the fragments handed to a reassembler.
struct ReassemblyCounters {
    std::uint64_t completed = 0;
    // Overlapping or inconsistent fragments, or a datagram over 64 KiB.
    std::uint64_t dropped_inconsistent = 0;
    std::uint64_t dropped_timed_out = 0;
    // Made room for a newer datagram.
    std::uint64_t dropped_evicted = 0;
};

// Puts fragmented IPv4 datagrams back together, keyed by source, destination, protocol and
// identification (RFC 791). A fragment that overlaps another one otherwise than as its exact
// duplicate drops its whole datagram, as does one that disagrees about where the datagram
// ends; an exact duplicate is ignored. Not thread-safe.
class Ipv4Reassembler {
public:
    using Clock = std::function<runtime::Time()>;

    explicit Ipv4Reassembler(ReassemblyLimits limits = {}, Clock clock = nullptr);

    // One IPv4 packet; one whose header `parse_ipv4_header` refuses is dropped. A packet that
    // isn't a fragment comes back as it is; a fragment is kept, and the datagram comes back whole
    // (flags and offset cleared, length and header checksum set) with its last missing
    // fragment. Expired datagrams are dropped first.
    std::optional<zbytes::Bytes> add(zbytes::Bytes packet);
    // Drops the datagrams whose time is up.
    void expire();

    std::size_t datagrams() const noexcept { return order_.size(); }
    std::size_t bytes_held() const noexcept { return bytes_; }
    const ReassemblyCounters& counters() const noexcept { return counters_; }

    // What one fragment costs besides its payload.
    static constexpr std::size_t kFragmentCost = 64;

private:
    struct Key {
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        std::uint16_t identification = 0;
        std::uint8_t protocol = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Datagram {
        Key key;
        runtime::Time started;
        // The header of the fragment at offset 0, once it came.
        std::vector<std::uint8_t> first_header;
        // Payload by offset.
        std::map<std::size_t, std::vector<std::uint8_t>> pieces;
        std::size_t received = 0;
        std::optional<std::size_t> end;
        std::size_t cost = 0;
    };
    using Order = std::list<Datagram>;

    runtime::Time now() const;
    void drop(Order::iterator it);
    void make_room(std::size_t cost, Order::iterator keep);
    zbytes::Bytes assemble(const Datagram& d) const;

    ReassemblyLimits limits_;
    Clock clock_;
    // Oldest first.
    Order order_;
    std::unordered_map<Key, Order::iterator, KeyHash> index_;
    std::size_t bytes_ = 0;
    ReassemblyCounters counters_;
};

}  // namespace net::tun::packet
