#include "common/log_value.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace common::log {
namespace {

// The length of the UTF-8 sequence a lead byte announces; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The escaped form of the character at the start of `rest` and how many bytes it took. A
// quoted value also escapes its quotes and backslashes; a line keeps them, and its tabs.
std::pair<std::string, std::size_t> escape_next(std::string_view rest, bool quoting) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (!quoting && (byte == '"' || byte == '\\' || byte == '\t')) return {std::string(1, rest.front()), 1};
    switch (byte) {
        case '"': return {"\\\"", 1};
        case '\\': return {"\\\\", 1};
        case '\n': return {"\\n", 1};
        case '\r': return {"\\r", 1};
        case '\t': return {"\\t", 1};
        default: break;
    }
    if (byte < 0x20 || byte == 0x7F) return {fmt::format("\\x{:02x}", byte), 1};
    if (byte < 0x80) return {std::string(1, rest.front()), 1};
    const std::size_t length = sequence_length(byte);
    if (length == 0 || length > rest.size() || !is_valid_utf8(rest.substr(0, length))) {
        return {fmt::format("\\x{:02x}", byte), 1};
    }
    const std::string_view sequence = rest.substr(0, length);
    // C1 controls (U+0080..U+009F) and the line and paragraph separators (U+2028, U+2029).
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
        return {fmt::format("\\u{:04x}", static_cast<unsigned char>(sequence[1])), 2};
    }
    if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
        return {fmt::format("\\u{:04x}", 0x2028 + (static_cast<unsigned char>(sequence[2]) - 0xA8)), 3};
    }
    return {std::string(sequence), length};
}

}  // namespace

std::string quoted(std::string_view value) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < value.size()) {
        auto [escaped, taken] = escape_next(value.substr(at), true);
        if (out.size() - 1 + escaped.size() > kQuotedValueBytes) break;
        out += escaped;
        at += taken;
    }
    out.push_back('"');
    if (at < value.size()) out += fmt::format("... ({} bytes)", value.size());
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {  // the common case, as it is
            out.push_back(text[at++]);
            continue;
        }
        auto [escaped, taken] = escape_next(text.substr(at), false);
        out += escaped;
        at += taken;
    }
    return out;
}

}  // namespace common::log
