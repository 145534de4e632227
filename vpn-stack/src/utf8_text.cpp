/*
 * Checks byte strings for strict UTF-8 and makes printable text from arbitrary bytes. Both public
 * functions walk the input with the same sequence check, which returns a length or 0; one stops at
 * the first 0, the other writes a replacement character and goes on.
 */
#include "utf8_text.hpp"

namespace vpn_stack {
namespace {

// Length of the valid sequence starting at `i`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::span<const std::uint8_t> s, std::size_t i) {
    const std::uint8_t c = s[i];
    if (c < 0x80) return 1;
    std::size_t extra = 0;
    // Bounds for the second byte only; some lead bytes narrow them below.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they are refused.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        // E0 below A0 would be overlong, and ED above 9F would be a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; this check also keeps the reads below
    // in range.
    if (i + extra >= s.size()) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k <= extra; ++k) {
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    }
    return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 82 41 gives two replacement characters, then "A".
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

}  // namespace vpn_stack
