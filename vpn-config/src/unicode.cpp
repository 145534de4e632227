/*
 * Trimming, the blank test and lossy decoding all rest on decode_at, which classifies the sequence
 * at a position and reports how many bytes it spans. Callers advance by that length, which is at
 * least 1 even for invalid input, so their loops end. Nothing here fails on malformed bytes:
 * trimming keeps them as content, and decoding replaces them.
 */
#include "vpn_config/unicode.hpp"

#include <cstdint>

namespace vpn_config {
namespace {

struct Decoded {
    bool valid = false;
    std::size_t length = 1;  // bytes of the code point, or of the maximal invalid subpart
    char32_t code_point = 0;
};

// Decodes the UTF-8 sequence at `pos`; an invalid sequence reports the length of its
// maximal subpart, which is what one U+FFFD replaces.
Decoded decode_at(std::string_view bytes, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {true, 1, lead};

    std::size_t needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // The narrowed bounds reject overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte or an impossible lead byte: the defaults of Decoded mean
        // invalid, one byte long.
        return {};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        if (pos + length >= bytes.size()) return {false, length, 0};
        const std::uint8_t next = byte(pos + length);
        if (next < low || next > high) return {false, length, 0};
        // The narrowed range holds only for the second byte; later ones may be anything in 80..BF.
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
        ++length;
    }
    return {true, length, value};
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    // text.size() marks "no content seen yet". For " a b " begin becomes 1 and end grows to 4,
    // giving "a b"; a text of white space alone leaves begin above end.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.valid || !is_white_space(d.code_point)) {
            if (begin == text.size()) begin = pos;
            end = pos + d.length;
        }
        pos += d.length;
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept {
    return trim_unicode_whitespace(text).empty();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            // One replacement covers the whole bad subpart: E2 82 41 becomes one U+FFFD followed
            // by "A". The output can outgrow the reserved size, since one bad byte becomes three.
            out.append("\xEF\xBF\xBD");
        }
        pos += d.length;
    }
    return out;
}

}  // namespace vpn_config
