#pragma once
// Typed decoding on top of the pull reader. `Decoder<T>::decode` reads one value of type T;
// structs are described once by a `StructSpec` (their keys in order) and read in the object
// form (keys in any order, unknown keys skipped, duplicates refused) and, when its `StructSpec`
// allows it, in the array form (the values in key order).
//
// Error texts are the decoders' shared ones (common/decoding.hpp).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/decoding.hpp"
#include "common/error.hpp"
#include "desktop/json/reader.hpp"

namespace desktop::json {

std::unexpected<common::Error> invalid_type(const Token& found, std::string_view expected);
using common::decoding::duplicate_field;
using common::decoding::invalid_length;
using common::decoding::invalid_value;
using common::decoding::missing_field;
using common::decoding::unknown_variant;

// An integer token as a value of the given range; `type_name` is "u32", "i64", ...
Result<std::uint64_t> integer_in_range(const Token& token, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> signed_in_range(const Token& token, std::string_view type_name);

// Which variant name the next value holds: the name as a string, or an object with that
// one name as its key and null as its value. Returns the index into `names`.
Result<std::size_t> decode_variant(Reader& reader, std::string_view enum_name,
                                   std::span<const std::string_view> names);

template <class T>
struct Decoder;

template <>
struct Decoder<bool> {
    static Result<bool> decode(Reader& reader) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind != Token::Kind::Boolean) return invalid_type(*token, "a boolean");
        return token->boolean;
    }
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(Reader& reader) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind != Token::Kind::String) return invalid_type(*token, "a string");
        return std::move(token->text);
    }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Decoder<T> {
    static Result<T> decode(Reader& reader) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if constexpr (std::is_signed_v<T>) {
            static_assert(std::is_same_v<T, std::int64_t>);
            return signed_in_range(*token, common::decoding::integer_type_name<T>());
        } else {
            auto value = integer_in_range(*token, std::numeric_limits<T>::max(), common::decoding::integer_type_name<T>());
            if (!value) return std::unexpected(std::move(value.error()));
            return static_cast<T>(*value);
        }
    }
};

// Null is absent; anything else is the inner value.
template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(Reader& reader) {
        if (auto null = reader.take_null(); !null) {
            return std::unexpected(std::move(null.error()));
        } else if (*null) {
            return std::optional<T>();
        }
        auto inner = Decoder<T>::decode(reader);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(Reader& reader) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind != Token::Kind::BeginArray) return invalid_type(*token, "a sequence");
        std::vector<T> out;
        for (;;) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return out;
            auto element = Decoder<T>::decode(reader);
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
    }
};

// ---------------------------------------------------------------------------------------
// Structs

template <class T>
struct Field {
    std::string_view key;
    bool required;  // in the object form; absent optional members stay empty
    Result<void> (*decode)(Reader&, T&);
};

using common::decoding::is_optional_v;
using common::decoding::MemberOf;

// The key of one member; an optional member is not required, any other member is unless
// `required` says otherwise (a member with a default).
template <auto Member>
constexpr Field<typename MemberOf<Member>::Class> field(std::string_view key,
                                                        bool required = !is_optional_v<typename MemberOf<Member>::Type>) {
    using C = typename MemberOf<Member>::Class;
    using M = typename MemberOf<Member>::Type;
    return {key, required, [](Reader& reader, C& out) -> Result<void> {
                auto value = Decoder<M>::decode(reader);
                if (!value) return std::unexpected(std::move(value.error()));
                out.*Member = std::move(*value);
                return {};
            }};
}

// A struct's description, specialised per struct:
//   static constexpr std::string_view name;   // "HelperStatus": errors say "struct HelperStatus"
//   static constexpr std::array fields;        // Field<T> in key order
//   static constexpr std::size_t array_min;    // elements the array form needs; 0: objects only
template <class T>
struct StructSpec;

template <class T>
concept Described = requires { StructSpec<T>::fields; };

template <Described T>
Result<T> decode_struct(Reader& reader) {
    using Spec = StructSpec<T>;
    constexpr std::size_t count = std::size(Spec::fields);
    const std::string struct_name = std::string("struct ") + std::string(Spec::name);

    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    T out{};
    if (token->kind == Token::Kind::BeginObject) {
        std::array<bool, count> seen{};
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            std::size_t i = 0;
            while (i < count && Spec::fields[i].key != **key) ++i;
            if (i == count) {
                if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
                continue;
            }
            if (seen[i]) return duplicate_field(Spec::fields[i].key);
            seen[i] = true;
            if (auto read = Spec::fields[i].decode(reader, out); !read) return std::unexpected(std::move(read.error()));
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && Spec::fields[i].required) return missing_field(Spec::fields[i].key);
        }
        return out;
    }
    if (token->kind == Token::Kind::BeginArray && Spec::array_min > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                if (i < Spec::array_min) return invalid_length(i, struct_name + " with " + std::to_string(count) + " elements");
                return out;
            }
            if (auto read = Spec::fields[i].decode(reader, out); !read) return std::unexpected(std::move(read.error()));
        }
        if (auto closed = reader.close_array(); !closed) return std::unexpected(std::move(closed.error()));
        return out;
    }
    return invalid_type(*token, struct_name);
}

template <Described T>
struct Decoder<T> {
    static Result<T> decode(Reader& reader) { return decode_struct<T>(reader); }
};

// One whole JSON text holding a T and nothing else but white space.
template <class T>
Result<T> decode_document(std::string_view text) {
    Reader reader(text);
    auto value = Decoder<T>::decode(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto end = reader.expect_end(); !end) return std::unexpected(std::move(end.error()));
    return value;
}

}  // namespace desktop::json
