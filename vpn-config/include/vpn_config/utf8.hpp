#pragma once

#include <string_view>

#include "common/error.hpp"

namespace vpn_config {

// Fails when `bytes` is not valid UTF-8, naming the first bad sequence and its byte index:
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 7".
common::Result<void> check_utf8(std::string_view bytes);

}  // namespace vpn_config
