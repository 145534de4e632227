#pragma once
// A pull reader over one JSON text: values are read in document order straight from the
// input, without a document tree, so the typed decoders see duplicate keys, tell integers
// from fractions and skip unknown values without storing them.
//
// Syntax errors carry " at line L column C"; "recursion limit exceeded" does not (it is a
// decoding rule, not a fault of the text).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace desktop::json {

using common::Result;

// Arrays and objects nest at most this deep, counted from the outermost value.
inline constexpr std::size_t kMaxDepth = 127;

// One scalar, or the opening bracket of a container (which the reader has then entered).
struct Token {
    enum class Kind { Null, Boolean, Integer, Float, String, BeginArray, BeginObject };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // String: the decoded text; Integer and Float: the number as written
};

class Reader {
public:
    explicit Reader(std::string_view input) noexcept : input_(input) {}

    // The next value: a scalar, or '[' / '{' (one level deeper).
    Result<Token> next();

    // True (and the null consumed) when the next value is null; nothing is consumed otherwise.
    Result<bool> take_null();

    // Inside an array: true when another element follows, false once ']' is consumed.
    Result<bool> next_element();

    // Inside an object: the next key (its ':' consumed), or none once '}' is consumed.
    Result<std::optional<std::string>> next_key();

    // Inside an array whose elements were all read: ']' must follow. Another element is
    // "trailing characters", a comma before ']' "trailing comma".
    Result<void> close_array();

    // Reads the next value whole and drops it.
    Result<void> skip_value();

    // Only white space may remain.
    Result<void> expect_end();

    // A syntax error at the current position: "{text} at line L column C".
    std::unexpected<common::Error> syntax_error(std::string_view text) const;

    std::size_t position() const noexcept { return pos_; }

private:
    enum class Container : std::uint8_t { Array, Object };

    void skip_white_space() noexcept;
    std::optional<char> peek_byte() const noexcept;
    Result<void> open(Container kind);
    void close() noexcept;
    Result<void> read_literal(std::string_view rest);
    Result<Token> read_number();
    Result<std::string> read_string();
    Result<std::uint32_t> read_hex4();

    std::string_view input_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // Per open container: its kind and whether nothing has been read in it yet.
    std::array<Container, kMaxDepth> kinds_{};
    std::array<bool, kMaxDepth> empty_{};
};

// How a value found where another was expected is named in errors: "null",
// "boolean `true`", "integer `7`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Token& token);

// JSON text of `text` for error messages (invalid UTF-8 shown as U+FFFD).
std::string json_text(std::string_view text);

}  // namespace desktop::json
