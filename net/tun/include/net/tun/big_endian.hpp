/*
 * Moves 16- and 32-bit integers byte by byte with shifts, so neither host byte order nor pointer
 * alignment matters; the caller guarantees two or four accessible bytes.
 */
#pragma once
// Network-order (big-endian) header fields read from and written to packet buffers.

#include <cstdint>

namespace net::tun {

constexpr std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

constexpr std::uint32_t get32(const std::uint8_t* p) noexcept {
    // Widening before the shift keeps the arithmetic unsigned; a bare byte promotes to int, where
    // 0xC6 << 24 would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr void put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    // The cast keeps only the low byte: 0x01BB is stored as 01, BB.
    p[1] = static_cast<std::uint8_t>(v);
}

constexpr void put32(std::uint8_t* p, std::uint32_t v) noexcept {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace net::tun
