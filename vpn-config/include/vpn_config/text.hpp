#pragma once
// Text helpers of the configuration store: Unicode white space and UTF-8 checks.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpn_config {

// `text` without the Unicode White_Space characters at both ends (the text is UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Whether `text` is empty after trimming Unicode white space.
bool is_blank(std::string_view text) noexcept;

// `bytes` unchanged when they are valid UTF-8, else an error naming the byte position
// of the first invalid or incomplete sequence.
common::Result<std::string> require_utf8(std::string bytes);

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vpn_config
