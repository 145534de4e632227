#pragma once
// Small text helpers shared by rule compilation and matching.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace vpn_stack::load_balance {

using common::fold_ascii_case;

// `text` in ASCII lower case; a copy goes to `storage` only when some letter had to change.
inline std::string_view folded_view(std::string_view text, std::string& storage) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
    storage = fold_ascii_case(text);
    return storage;
}

// "Some(5)" or "None", as rule and proxy ids appear in the routing log.
template <class T>
std::string optional_text(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace vpn_stack::load_balance
