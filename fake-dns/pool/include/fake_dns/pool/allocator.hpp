#pragma once
// Hands out fake addresses for DNS answers: IPv4 round robin over a fixed range, IPv6 as a
// fixed /64 prefix with a cycling interface identifier. Any thread may allocate at once.

#include <atomic>
#include <cstdint>

#include "dns/message/address.hpp"

namespace fake_dns {

class FakeIpPool {
public:
    // The IPv6 side cycles through as many identifiers as the IPv4 range holds, so the
    // mapping table stays bounded on both sides.
    static constexpr std::uint64_t kIpv6Window = 130814;

    // ipv4_start <= ipv4_end, and the range smaller than the whole IPv4 space.
    FakeIpPool(dns::IpAddress ipv4_start, dns::IpAddress ipv4_end, std::uint64_t ipv6_prefix,
               std::uint64_t ipv6_window = kIpv6Window);

    // The engine's pool: 198.18.1.1 - 198.19.255.254 and fd00:fa4e::/64 from ::1.
    static FakeIpPool engine_default();

    dns::IpAddress allocate(bool ipv6);
    dns::IpAddress allocate_v6();

private:
    std::uint32_t ipv4_start_;
    std::uint32_t ipv4_end_;
    std::atomic<std::uint32_t> ipv4_next_;
    std::uint64_t ipv6_prefix_;
    std::uint64_t ipv6_window_;
    std::atomic<std::uint64_t> ipv6_next_{0};
};

}  // namespace fake_dns
