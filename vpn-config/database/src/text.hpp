#pragma once
// Small text helpers shared by the Surge profile readers.

#include <string>
#include <string_view>
#include <vector>

namespace vpn_config::text {

// The lines of a text split at "\n", each without a "\r" in front of the "\n"; a byte order
// mark in front of the text is no part of the first line.
std::vector<std::string_view> lines(std::string_view text);

// Every piece between separators (an empty text gives one empty piece).
std::vector<std::string_view> split(std::string_view text, char separator);

std::string to_ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vpn_config::text
