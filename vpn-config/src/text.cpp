/*
 * Small byte-level helpers for splitting and comparing text. The splitting functions return views
 * into the caller's text, which must outlive them, while upper-casing returns a new string. Only
 * the white space test decodes UTF-8; the others work on single bytes.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/white_space.hpp"

namespace vpn_config::text {

namespace {

// The last character of a non-empty text, decoded; none when those bytes are not UTF-8.
std::optional<char32_t> last_char(std::string_view text) {
    // The text must not be empty, or this subtraction wraps around. The loop then steps back over
    // at most three continuation bytes to the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<std::uint8_t>(text[start]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length != text.size() - start) return std::nullopt;
    // Keeps the payload bits of the lead byte: for E3 80 80 the mask is 0x0F, and the result is
    // U+3000.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[start + k]) & 0x3F);
    return c;
}

}  // namespace

bool ends_with_white_space(std::string_view text) {
    if (text.empty()) return false;
    const auto c = last_char(text);
    return c && common::is_white_space(*c);
}

// N separators give N + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    auto result = split(text, '\n');
    for (auto& line : result) {
        // Drops one carriage return, so CRLF and LF texts give the same lines.
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return result;
}

std::string to_ascii_upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_ascii_upper(a) == to_ascii_upper(b);
}

}  // namespace vpn_config::text
