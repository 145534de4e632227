/*
 * Computes the Internet checksum for IPv4 headers and for TCP and UDP segments over IPv4. One
 * running 64-bit sum is passed along, from pseudo-header to transport header to payload, and is
 * folded to 16 bits only before the final complement. Words are loaded in the machine's own byte
 * order, so a result has to be copied into the packet as raw bytes, not converted to big-endian. A
 * span followed by another one must have an even length, or the later bytes land in the wrong half
 * of their 16-bit words.
 */
#include "net/tun/checksum.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/fatal.hpp"

namespace net::tun::checksum {

namespace {

// Goes through memcpy because packet bytes may lie at any alignment; the caller must have
// sizeof(T) bytes left.
template <class T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// Each 32-bit word of a 16-byte load widened into the two 64-bit lanes of `acc`; the lanes
// cannot overflow for any packet length.
inline __m128i add_widened(__m128i acc, const std::uint8_t* p) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(v, zero));
    return _mm_add_epi64(acc, _mm_unpackhi_epi32(v, zero));
}

// The incoming sum may already use all 64 bits, so the lanes join it through add_carry instead of
// plain additions.
inline std::uint64_t lanes_into(std::uint64_t sum, __m128i acc) noexcept {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    return add_carry(add_carry(sum, lanes[0]), lanes[1]);
}
#endif

}  // namespace

// Words of different widths can share one sum because 2^16 leaves remainder 1 modulo 0xffff: a
// 16-bit part counts the same at any position. Under 8 bytes remain after the loop, so each
// smaller width is needed at most once, as in 15 = 8 + 4 + 2 + 1.
std::uint64_t sum_scalar(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        sum = add_carry(sum, load<std::uint64_t>(p));
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        sum = add_carry(sum, load<std::uint32_t>(p));
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        sum = add_carry(sum, load<std::uint16_t>(p));
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        // The byte alone is the first byte of a zero-padded 16-bit word in memory order.
        std::uint16_t last = 0;
        std::memcpy(&last, p, 1);
        sum = add_carry(sum, last);
    }
    return sum;
}

std::uint64_t sum_blocks64(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
    const std::size_t blocks = bytes.size() / 64;
    const std::uint8_t* p = bytes.data();
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i, p += 64) {
        acc = add_widened(acc, p);
        acc = add_widened(acc, p + 16);
        acc = add_widened(acc, p + 32);
        acc = add_widened(acc, p + 48);
    }
    sum = lanes_into(sum, acc);
#else
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < blocks * 16; ++i, p += 4) {
        // No carry handling is needed here: more than 2^32 such words would have to be added
        // before 64 bits overflow.
        acc += load<std::uint32_t>(p);
    }
    sum = add_carry(sum, acc);
#endif
    return sum_scalar(bytes.subspan(blocks * 64), sum);
}

// Whatever doesn't fill a block is handed down. For 1000 bytes, 3 blocks take 768, sum_blocks64
// takes 192 of the remaining 232, and sum_scalar gets the last 40.
std::uint64_t sum_blocks256(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
    const std::size_t blocks = bytes.size() / 256;
    const std::uint8_t* p = bytes.data();
#if defined(__SSE2__)
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < blocks; ++i, p += 256) {
        for (std::size_t off = 0; off < 256; off += 64) {
            a0 = add_widened(a0, p + off);
            a1 = add_widened(a1, p + off + 16);
            a2 = add_widened(a2, p + off + 32);
            a3 = add_widened(a3, p + off + 48);
        }
    }
    sum = lanes_into(lanes_into(lanes_into(lanes_into(sum, a0), a1), a2), a3);
#else
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < blocks * 64; ++i, p += 4) {
        acc += load<std::uint32_t>(p);
    }
    sum = add_carry(sum, acc);
#endif
    return sum_blocks64(bytes.subspan(blocks * 256), sum);
}

// The length only selects how the work is split; a change to the limits must not change the folded
// result.
std::uint64_t sum_payload(std::span<const std::uint8_t> bytes, std::uint64_t sum) noexcept {
    if (bytes.size() <= kScalarMaxLen) {
        return sum_scalar(bytes, sum);
    }
    if (bytes.size() >= kWideBlockMinLen) {
        return sum_blocks256(bytes, sum);
    }
    return sum_blocks64(bytes, sum);
}

std::uint16_t fold(std::uint64_t sum) noexcept {
    // Four 16-bit parts add up to at most 0x3fffc, so one more fold can still leave a carry and a
    // second is required: 0x2ffff becomes 0x10001, then 0x0002.
    std::uint64_t s = (sum & 0xffff) + ((sum >> 16) & 0xffff) + ((sum >> 32) & 0xffff) + (sum >> 48);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

// The checksum field is summed like any other, so it must be zero when a new checksum is made.
// Over a header that already holds its correct checksum the result is 0.
std::uint16_t ipv4_header(std::span<const std::uint8_t> header) noexcept {
    return static_cast<std::uint16_t>(~fold(sum_scalar(header, 0)));
}

std::uint64_t pseudo_header_ipv4(const std::array<std::uint8_t, 4>& source,
                                 const std::array<std::uint8_t, 4>& destination, std::size_t transport_len,
                                 std::uint8_t protocol) noexcept {
    // The pseudo-header has 16 bits for the length, and a larger value would be cut off silently
    // below.
    if (transport_len > 0xffff) {
        common::fatal("net::tun::checksum", "transport segment too long for checksum");
    }
    // Laid out as on the wire and then loaded natively, so these fields match the byte order of
    // the packet words: 1480 is 0x05c8 and becomes 05, c8.
    const std::uint8_t length_be[2] = {static_cast<std::uint8_t>(transport_len >> 8),
                                       static_cast<std::uint8_t>(transport_len)};
    const std::uint8_t protocol_be[2] = {0, protocol};
    std::uint64_t sum = load<std::uint32_t>(source.data());
    sum = add_carry(sum, load<std::uint32_t>(destination.data()));
    sum = add_carry(sum, load<std::uint16_t>(length_be));
    return add_carry(sum, load<std::uint16_t>(protocol_be));
}

std::uint16_t tcp_ipv4(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                       std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) noexcept {
    std::uint64_t sum = pseudo_header_ipv4(source, destination, header.size() + payload.size());
    // Header and payload are summed apart, which works because a TCP header is a multiple of 4
    // bytes long. Only the payload may be odd.
    sum = sum_scalar(header, sum);
    sum = sum_payload(payload, sum);
    return static_cast<std::uint16_t>(~fold(sum));
}

std::uint16_t udp_ipv4(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
                       std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) noexcept {
    std::uint64_t sum = pseudo_header_ipv4(source, destination, header.size() + payload.size(), 17);
    sum = sum_scalar(header, sum);
    sum = sum_payload(payload, sum);
    return static_cast<std::uint16_t>(~fold(sum));
}

}  // namespace net::tun::checksum
