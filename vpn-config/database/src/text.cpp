/*
 * Cuts text into views and compares it without regard to ASCII case. The lines are built on split,
 * and every piece points into the caller's buffer, so that buffer must outlive them.
 */
#include "text.hpp"

#include <algorithm>

namespace vpn_config::text {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        // Skips the separator itself: "a,,b" gives "a", "", "b", and a separator at the end gives
        // a last empty piece.
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    // Editors that save UTF-8 with a byte order mark put it in front of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto result = split(text, '\n');
    for (auto& line : result) {
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return result;
}

std::string to_ascii_upper(std::string_view text) {
    std::string upper(text);
    // Bytes outside a to z, UTF-8 ones included, stay as they are in any locale.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_ascii_upper(a) == to_ascii_upper(b);
}

}  // namespace vpn_config::text
