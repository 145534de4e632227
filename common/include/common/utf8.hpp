#pragma once
// Strict UTF-8 for texts that come from outside (downloads, links, DNS names, client bytes,
// process paths): no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

bool is_valid_utf8(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Fails when `bytes` is not valid UTF-8, naming the first bad sequence and its byte index:
// "invalid utf-8 sequence of 1 bytes from index 3" (the length is that of the maximal
// invalid subpart) or "incomplete utf-8 byte sequence from index 7" (the text ends inside
// a sequence).
Result<void> check_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace common
