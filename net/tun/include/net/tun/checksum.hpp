#pragma once
// The Internet checksum (RFC 1071) of the packets the TUN side builds. Sums are kept in a
// 64-bit accumulator with end-around carry over words read in memory order, so the folded
// 16-bit result is already in network byte order when stored back in memory order.
//
// Three accumulation paths give the same sum: a scalar one (8 bytes per step), 64-byte
// vector blocks, and 256-byte vector blocks for long payloads. `sum_payload` picks the path
// by length, as the TCP segment builder does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace net::tun::checksum {

// Payloads up to this length use the scalar path.
inline constexpr std::size_t kScalarMaxLen = 84;
// Payloads of this length or more start with 256-byte blocks.
inline constexpr std::size_t kWideBlockMinLen = 961;

// a + b with the carry out of bit 63 added back in.
constexpr std::uint64_t add_carry(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s + (s < a ? 1 : 0);
}

std::uint64_t sum_scalar(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept;
// 64-byte blocks, the remainder through the scalar path.
std::uint64_t sum_blocks64(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept;
// 256-byte blocks, then 64-byte blocks, then the scalar path.
std::uint64_t sum_blocks256(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept;
// The path for a TCP payload of this length.
std::uint64_t sum_payload(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept;

// The four 16-bit lanes summed and the carries folded twice: the 16-bit one's complement
// sum in memory order (not yet complemented).
std::uint16_t fold(std::uint64_t sum) noexcept;

// The checksum field of an IPv4 header (its checksum bytes must be zero), in memory order.
std::uint16_t ipv4_header(std::span<const std::uint8_t> header) noexcept;

// The sum of the IPv4 pseudo-header (addresses, protocol, transport length; TCP unless
// told); a transport length over 65,535 bytes is fatal.
std::uint64_t pseudo_header_ipv4(const std::array<std::uint8_t, 4>& source,
                                 const std::array<std::uint8_t, 4>& destination, std::size_t transport_len,
                                 std::uint8_t protocol = 6) noexcept;

// The checksum field of a TCP segment over the pseudo-header, the header (checksum bytes
// zero) and the payload, in memory order. Header plus payload over 65,535 bytes is fatal.
std::uint16_t tcp_ipv4(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                       std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) noexcept;

// The same over a UDP header and payload (RFC 768). With the header's checksum bytes zero it
// is the value to send (a 0 goes out as 0xffff); with a received checksum in place it is 0
// when that checksum holds.
std::uint16_t udp_ipv4(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                       std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) noexcept;

}  // namespace net::tun::checksum
