#include "text.hpp"

#include <algorithm>
#include <cstdint>

namespace vpn_config::text {

namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `text[i]` and its length; invalid bytes decode as one
// non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) return {0xFFFD, 1};
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// The start of the last character of a non-empty text.
std::size_t last_char_start(std::string_view text) {
    std::size_t i = text.size() - 1;
    while (i > 0 && text.size() - i < 4 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool ends_with_white_space(std::string_view text) {
    if (text.empty()) return false;
    const std::size_t start = last_char_start(text);
    const auto [c, length] = decode_at(text, start);
    return start + length == text.size() && is_white_space(c);
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = decode_at(text, 0);
        if (!is_white_space(c)) break;
        text.remove_prefix(length);
    }
    while (ends_with_white_space(text)) text.remove_suffix(text.size() - last_char_start(text));
    return text;
}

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
