/*
 * Formats the error texts of the typed JSON decoders. Each public function returns its text
 * through `fail` as an unexpected value, so a decoder can return it directly whatever its own
 * result type is.
 */
#include "common/decoding.hpp"

#include <string>

#include <fmt/format.h>

namespace common::decoding {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    // The separator carries the closing and opening backticks, while the format string supplies
    // the outermost pair. An empty list would read "one of ``".
    return fmt::format("one of `{}`", fmt::join(names, "`, `"));
}

}  // namespace

std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::unexpected<Error> invalid_length(std::size_t found, std::string_view expected) {
    return fail(fmt::format("invalid length {}, expected {}", found, expected));
}

std::unexpected<Error> missing_field(std::string_view key) {
    return fail(fmt::format("missing field `{}`", key));
}

std::unexpected<Error> duplicate_field(std::string_view key) {
    return fail(fmt::format("duplicate field `{}`", key));
}

std::unexpected<Error> unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    // `found` goes in exactly as given, without escaping, so a backtick or line break inside it
    // appears in the message.
    return fail(fmt::format("unknown variant `{}`, expected {}", found, one_of(names)));
}

}  // namespace common::decoding
