/*
 * A strict validator that walks the bytes once and stops at the first bad sequence. lead_byte
 * gives the sequence length and the bounds of the second byte, and check_utf8 tests the following
 * bytes against them. An empty input passes.
 */
#include "vpn_config/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vpn_config {

namespace {

// The allowed range of the second byte after a lead byte; later bytes are 0x80..0xBF.
struct LeadByte {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

LeadByte lead_byte(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Must come before the E1..EF test, which also covers ED and would let surrogates through.
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    // Length 0 marks a byte that cannot start a sequence: 80..C1 or F5..FF.
    return {0, 0, 0};
}

}  // namespace

common::Result<void> check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const LeadByte lead = lead_byte(b);
        if (lead.length == 0) return common::fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
        for (std::size_t k = 1; k < lead.length; ++k) {
            if (i + k >= bytes.size()) {
                return common::fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
            }
            const auto c = static_cast<std::uint8_t>(bytes[i + k]);
            const std::uint8_t low = k == 1 ? lead.second_min : 0x80;
            const std::uint8_t high = k == 1 ? lead.second_max : 0xBF;
            if (c < low || c > high) {
                // k counts the bytes accepted before the bad one: E2 82 41 at index 0 reports 2
                // bytes, whereas E2 82 at the end of the input is reported as incomplete.
                return common::fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
            }
        }
        i += lead.length;
    }
    return {};
}

}  // namespace vpn_config
