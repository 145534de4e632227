#pragma once
// Base64 of RFC 4648 with canonical "=" padding, in the standard alphabet ("+", "/") or the
// URL-safe alphabet of section 5 ("-", "_"). Decoding accepts only what encoding produces:
// a length that is a multiple of 4, padding only where the length needs it, no character
// outside the alphabet (no white space or line breaks), and zero bits beyond the data in the
// last character.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);

Result<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard);

}  // namespace common::base64
