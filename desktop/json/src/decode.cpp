/*
 * Converts number tokens to range-checked integers, matches enum names to indexes and words the
 * errors for both. The integer functions work on a token that was already read, while
 * decode_variant pulls its own tokens and, on success, leaves the reader just behind the value.
 */
#include "desktop/json/decode.hpp"

#include <charconv>

#include <fmt/format.h>

namespace desktop::json {
namespace {

std::unexpected<common::Error> out_of_range(const Token& token, std::string_view type_name) {
    return invalid_value(fmt::format("integer `{}`", token.text), type_name);
}

}  // namespace

std::unexpected<common::Error> invalid_type(const Token& found, std::string_view expected) {
    return common::decoding::invalid_type(describe(found), expected);
}

// Ranges are checked on the digits as written, so a value beyond 64 bits is reported as the
// integer it is, never rounded through a floating-point number.
Result<std::uint64_t> integer_in_range(const Token& token, std::uint64_t max, std::string_view type_name) {
    if (token.kind != Token::Kind::Integer) return invalid_type(token, type_name);
    std::string_view digits = token.text;
    // The reader classes "-0" as an integer; it equals zero, so it is accepted before the sign
    // check refuses other negatives.
    if (digits == "-0") return 0;
    if (digits.starts_with('-')) return out_of_range(token, type_name);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Two limits apply: from_chars fails beyond 64 bits, and `max` catches narrower types. With a
    // max of 255, "300" parses and is then refused.
    if (error != std::errc() || end != digits.data() + digits.size() || value > max) {
        return out_of_range(token, type_name);
    }
    return value;
}

Result<std::int64_t> signed_in_range(const Token& token, std::string_view type_name) {
    if (token.kind != Token::Kind::Integer) return invalid_type(token, type_name);
    std::string_view digits = token.text;
    std::int64_t value = 0;
    // from_chars takes the minus sign itself, so -9223372036854775808 passes and one less is out
    // of range.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return out_of_range(token, type_name);
    return value;
}

Result<std::size_t> decode_variant(Reader& reader, std::string_view enum_name,
                                   std::span<const std::string_view> names) {
    const auto index_of = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return unknown_variant(name, names);
    };

    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == Token::Kind::String) return index_of(token->text);
    if (token->kind != Token::Kind::BeginObject) return invalid_type(*token, enum_name);

    // {"Name": null}
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // The object closed before any key, so there is no name to look up.
    if (!*key) return invalid_value("an empty map", enum_name);
    auto index = index_of(**key);
    if (!index) return index;
    auto value = reader.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->kind != Token::Kind::Null) return invalid_type(*value, "unit variant");
    // This call must consume the closing brace; getting a key back means a second entry.
    auto end = reader.next_key();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return reader.syntax_error("expected `}` after the variant");
    return index;
}

}  // namespace desktop::json
