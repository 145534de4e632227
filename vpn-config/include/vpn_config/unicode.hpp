#pragma once
// Unicode white space and lossy UTF-8 decoding for the configuration store.

#include <string>
#include <string_view>

namespace vpn_config {

// `text` without the Unicode White_Space characters at both ends (the text is UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Whether `text` is empty after trimming Unicode white space.
bool is_blank(std::string_view text) noexcept;

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vpn_config
