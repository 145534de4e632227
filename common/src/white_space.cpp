/*
 * Finds Unicode white space in UTF-8 text by comparing bytes, without decoding. Two helpers
 * measure the white space at the front or back of a view and give 0 for none; trimming repeats
 * them until then, and splitting tries the front one at successive positions. The code point test
 * keeps its own list, which must stay in step with the ASCII range and the table. Results are
 * views into the caller's text, which must outlive them.
 */
#include "common/white_space.hpp"

#include <array>

namespace common {

namespace {

// The multi-byte White_Space code points in UTF-8; the rest are ASCII (tab to carriage
// return, and space).
constexpr std::array<std::string_view, 19> kMultiByte = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_white_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// No table entry is a prefix or suffix of another, so at most one can match and the table's order
// does not matter.
template <class Match>
std::size_t first_match(Match match) noexcept {
    for (std::string_view sequence : kMultiByte) {
        if (match(sequence)) {
            return sequence.size();
        }
    }
    return 0;
}

// Length of the white-space code point that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_white_space(text.front())) {
        return 1;
    }
    return first_match([&](std::string_view sequence) { return text.starts_with(sequence); });
}

// Length of the white-space code point that `text` ends with, or 0.
std::size_t trailing_white_space(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_white_space(text.back())) {
        return 1;
    }
    return first_match([&](std::string_view sequence) { return text.ends_with(sequence); });
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
        case 0x0085: case 0x00A0: case 0x1680:
        case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

bool ends_with_white_space(std::string_view text) noexcept {
    return trailing_white_space(text) != 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (std::size_t n = leading_white_space(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = trailing_white_space(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = leading_white_space(text.substr(i))) {
            // Within a run of white space i still equals piece_start, so no empty piece is added:
            // in "a \tb" the space ends "a" and the tab adds nothing.
            if (i > piece_start) {
                pieces.push_back(text.substr(piece_start, i - piece_start));
            }
            i += n;
            piece_start = i;
        } else {
            // One byte at a time is enough: table sequences start with a lead byte, so none can
            // match in the middle of a valid character.
            ++i;
        }
    }
    if (i > piece_start) {
        pieces.push_back(text.substr(piece_start, i - piece_start));
    }
    return pieces;
}

}  // namespace common
