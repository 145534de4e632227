#pragma once
// Unicode White_Space (the 25 code points of the Unicode property) on UTF-8 text: trimming
// both ends the way Rust's `str::trim` does, and splitting at runs of white space. Bytes that
// are not valid UTF-8 are never taken for white space.

#include <string_view>
#include <vector>

namespace common {

bool is_white_space(char32_t code_point) noexcept;

// Whether the last code point of `text` is white space.
bool ends_with_white_space(std::string_view text) noexcept;

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The non-empty pieces between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace common
