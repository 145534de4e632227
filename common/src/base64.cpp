/*
 * Converts bytes to padded Base64 text and back, in a standard and a URL-safe alphabet. Reverse
 * tables built at compile time let the decoder look each symbol up by its byte value. The decoder
 * is strict: it accepts only the text the encoder here would produce, so under one alphabet no two
 * texts decode to the same bytes.
 */
#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace common::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

std::string_view symbols(Alphabet alphabet) { return alphabet == Alphabet::Standard ? kStandard : kUrlSafe; }

// Values stop at 63, so `kInvalid` can't collide with a real one. '=' belongs to neither alphabet
// and stays invalid, which the decoder relies on to catch misplaced padding.
constexpr std::array<std::uint8_t, 256> make_values(std::string_view alphabet) {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}

constexpr auto kStandardValues = make_values(kStandard);
constexpr auto kUrlSafeValues = make_values(kUrlSafe);

// A character as the error texts show it: printable ASCII quoted, anything else as its byte.
std::string shown(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) {
        return fmt::format("'{}'", c);
    }
    return fmt::format("byte 0x{:02x}", byte);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
    std::string_view table = symbols(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += table[(group >> 18) & 63];
        out += table[(group >> 12) & 63];
        out += table[(group >> 6) & 63];
        out += table[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The bits that the missing bytes would fill stay zero. For 0x4d 0x61 the group is
        // 0x4d6100, whose upper 6-bit parts 19, 22 and 4 give "TWE="; one byte alone gives two
        // symbols and "==".
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) {
            group |= bytes[i + 1] << 8;
        }
        out += table[(group >> 18) & 63];
        out += table[(group >> 12) & 63];
        out += rest == 2 ? table[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet) {
    if (text.size() % 4 != 0) {
        return fail(fmt::format("invalid base64 length {}: not a multiple of 4", text.size()));
    }
    // Padding may only close the text: "x===" never comes out of an encoder, "xx==" and "xxx=" do.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // A non-empty text has at least 4 characters here, so `size() - 2` is in range. Further
        // '=' stay in the data part and fail in the loop: "====" is refused at offset 0.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::size_t data_length = text.size() - padding;
    const auto& values = alphabet == Alphabet::Standard ? kStandardValues : kUrlSafeValues;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        std::uint8_t value = values[static_cast<unsigned char>(text[i])];
        if (value == kInvalid) {
            if (text[i] == '=') {
                return fail(fmt::format("invalid base64 padding at offset {}", i));
            }
            return fail(fmt::format("invalid base64 symbol {} at offset {}", shown(text[i]), i));
        }
        bits = (bits << 6) | value;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Keeps only the bits not yet written out, so `bits` stays small and ends up holding
            // just the leftover of the last symbol.
            bits &= (1u << bit_count) - 1;
        }
    }
    // "TWF=" would give the same two bytes as "TWE=", but its last symbol leaves the bits 01
    // behind and is refused.
    if (bits != 0) {
        std::size_t last = data_length - 1;
        return fail(fmt::format("invalid base64 last symbol {} at offset {}: bits beyond the data are not zero",
                                shown(text[last]), last));
    }
    return out;
}

}  // namespace common::base64
