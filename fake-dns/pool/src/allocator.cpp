/*
 * Generates fake addresses from two independent atomic counters, one for each family, without a
 * lock. Each counter only grows, and a modulo folds it back into its range.
 */
#include "fake_dns/pool/allocator.hpp"

namespace fake_dns {

FakeIpPool::FakeIpPool(dns::IpAddress ipv4_start, dns::IpAddress ipv4_end, std::uint64_t ipv6_prefix,
                       std::uint64_t ipv6_window)
    : ipv4_start_(ipv4_start.v4_number()),
      ipv4_end_(ipv4_end.v4_number()),
      ipv4_next_(ipv4_start.v4_number()),
      ipv6_prefix_(ipv6_prefix),
      ipv6_window_(ipv6_window) {}

FakeIpPool FakeIpPool::engine_default() {
    return FakeIpPool(dns::IpAddress(dns::Ipv4Bytes{198, 18, 1, 1}), dns::IpAddress(dns::Ipv4Bytes{198, 19, 255, 254}),
                      0xfd00fa4e00000000ULL);
}

dns::IpAddress FakeIpPool::allocate(bool ipv6) {
    if (ipv6) return allocate_v6();
    // fetch_add gives concurrent callers different numbers.
    const std::uint32_t n = ipv4_next_.fetch_add(1);
    const std::uint32_t size = ipv4_end_ - ipv4_start_ + 1;
    return dns::IpAddress::from_v4_number(ipv4_start_ + (n - ipv4_start_) % size);
}

dns::IpAddress FakeIpPool::allocate_v6() {
    // Interface identifiers 1 .. window, then 1 again.
    const std::uint64_t id = ipv6_next_.fetch_add(1) % ipv6_window_ + 1;
    dns::Ipv6Bytes bytes;
    for (int i = 0; i < 8; ++i) {
        // Both halves are written with the highest byte first.
        bytes[i] = static_cast<std::uint8_t>(ipv6_prefix_ >> (56 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    }
    return dns::IpAddress(bytes);
}

}  // namespace fake_dns
