#pragma once
// A parsed JSON document that keeps what the protocol's reader needs and a DOM would lose:
// every member of an object in order (duplicates included), and whether a number was a
// signed, unsigned or floating-point token.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace desktop_helper_ipc::json {

struct Member;

struct Value {
    enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;     // Signed: a negative integer
    std::uint64_t unsigned_value = 0;  // Unsigned: a non-negative integer
    std::string text;                  // String: the decoded text; Float: the number as written
    std::vector<Value> items;          // Array
    std::vector<Member> members;       // Object, in document order

    // The scalars, as every parser that builds this tree makes them.
    static Value of_boolean(bool value);
    static Value of_signed(std::int64_t value);
    static Value of_unsigned(std::uint64_t value);
    static Value of_float(std::string as_written);
    static Value of_string(std::string text);
};

struct Member {
    std::string key;
    Value value;
};

inline Value Value::of_boolean(bool value) { return {.kind = Kind::Boolean, .boolean = value}; }
inline Value Value::of_signed(std::int64_t value) { return {.kind = Kind::Signed, .signed_value = value}; }
inline Value Value::of_unsigned(std::uint64_t value) { return {.kind = Kind::Unsigned, .unsigned_value = value}; }
inline Value Value::of_float(std::string as_written) { return {.kind = Kind::Float, .text = std::move(as_written)}; }
inline Value Value::of_string(std::string text) { return {.kind = Kind::String, .text = std::move(text)}; }

// Objects and arrays nest at most this deep; deeper input is refused before it is built.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one complete JSON text (only white space may follow the value).
common::Result<Value> parse(std::string_view text);

}  // namespace desktop_helper_ipc::json
