#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common {
namespace {

struct Sequence {
    enum class Kind { Valid, Invalid, Incomplete };
    Kind kind = Kind::Valid;
    // Bytes of the code point, or of the maximal invalid subpart.
    std::size_t length = 1;
};

// Measures the sequence at `pos`. An invalid one reports the length of its maximal subpart,
// which is what one U+FFFD replaces; one cut off by the end of the text is incomplete.
Sequence sequence_at(std::string_view bytes, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {};

    std::size_t needed = 0;
    std::uint8_t low = 0x80;  // the allowed range of the second byte; later ones are 0x80..0xBF
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {Sequence::Kind::Invalid, 1};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        if (pos + length >= bytes.size()) return {Sequence::Kind::Incomplete, length};
        const std::uint8_t next = byte(pos + length);
        if (next < low || next > high) return {Sequence::Kind::Invalid, length};
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {Sequence::Kind::Valid, length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Sequence s = sequence_at(bytes, pos);
        if (s.kind != Sequence::Kind::Valid) return false;
        pos += s.length;
    }
    return true;
}

Result<void> check_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Sequence s = sequence_at(bytes, pos);
        switch (s.kind) {
            case Sequence::Kind::Valid:
                break;
            case Sequence::Kind::Invalid:
                return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.length, pos));
            case Sequence::Kind::Incomplete:
                return fail(fmt::format("incomplete utf-8 byte sequence from index {}", pos));
        }
        pos += s.length;
    }
    return {};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Sequence s = sequence_at(bytes, pos);
        if (s.kind == Sequence::Kind::Valid) {
            out.append(bytes.substr(pos, s.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += s.length;
    }
    return out;
}

}  // namespace common
