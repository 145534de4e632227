#pragma once
// Byte counts as the diagnostics views show them, and the labelled value row of the
// connection detail.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/ui_framework/node.hpp"

namespace desktop::ui {

// "0 B", "1.2 KB", "1.00 MB", "1024.00 GB": the unit is chosen before rounding, the number is
// rounded to nearest with ties to even.
std::string format_bytes(std::uint64_t bytes);

// A "z-kv" block: the label, then the value, both as text.
ui_framework::Node kv_row(std::string_view label, std::string value);

}  // namespace desktop::ui
