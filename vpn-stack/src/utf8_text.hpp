#pragma once
// UTF-8 checks for texts that come from outside (client bytes, process paths).

#include <cstdint>
#include <span>
#include <string>

namespace vpn_stack {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vpn_stack
