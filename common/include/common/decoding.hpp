#pragma once
// What the typed JSON decoders share: the wording of their errors and the traits their
// struct tables are built from. The texts are part of what a peer may show, so every
// decoder words them here.
//
// "invalid type: {found}, expected {what}", "invalid value: integer `n`, expected u32",
// "invalid length n, expected struct X with m elements", "missing field `k`",
// "duplicate field `k`", "unknown variant `x`, expected one of `a`, `b`, `c`".

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace common::decoding {

// `found` is the decoder's own description of the value ("integer `5`", "map", ...).
std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected);
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t found, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view key);
std::unexpected<Error> duplicate_field(std::string_view key);
std::unexpected<Error> unknown_variant(std::string_view found, std::span<const std::string_view> names);

// "i64", "u64", "u32", "u16": the integer types the wire knows.
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The struct and the type of a data member pointer given as a template argument.
template <auto Member>
struct MemberOf;
template <class C, class M, M C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Type = M;
};

}  // namespace common::decoding
