/*
 * Moves a single position forward through the text and hands out scalars, array steps and object
 * keys as the caller asks for them. next() enters a container; the caller then alternates
 * next_element or next_key with reading exactly one value, until the end is reported and the level
 * is left. The per-level `empty_` flag decides whether a comma is due, so skipping a step or
 * reading two values in a row breaks the comma checks. Errors take their line and column from the
 * position at the moment of failure, which is why several methods adjust it before reporting.
 */
#include "desktop/json/reader.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace desktop::json {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which read_string ensures. Example:
// 0xE9 takes the two-byte branch, where 0xE9 >> 6 is 3 and the low six bits are 0x29, giving C3
// A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace

std::unexpected<common::Error> Reader::syntax_error(std::string_view text) const {
    const std::size_t end = std::min(pos_, input_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (input_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return common::fail(fmt::format("{} at line {} column {}", text, line, end - line_start + 1));
}

void Reader::skip_white_space() noexcept {
    while (pos_ < input_.size()) {
        const char c = input_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

std::optional<char> Reader::peek_byte() const noexcept {
    if (pos_ >= input_.size()) return std::nullopt;
    return input_[pos_];
}

Result<void> Reader::open(Container kind) {
    // Checked before the writes below, whose arrays have room for exactly kMaxDepth levels; the
    // 128th nested container is refused.
    if (depth_ >= kMaxDepth) return common::fail("recursion limit exceeded");
    kinds_[depth_] = kind;
    // Tells the first next_element or next_key call that no comma is due yet.
    empty_[depth_] = true;
    ++depth_;
    ++pos_;
    return {};
}

// The caller must have seen the closing bracket at the current position and be inside a container,
// or depth_ would wrap below zero.
void Reader::close() noexcept {
    --depth_;
    ++pos_;
}

// `rest` is the word without its first letter. For "nulx" the loop steps over "ul" and reports the
// x at column 4; "nul" runs into the end of the input instead.
Result<void> Reader::read_literal(std::string_view rest) {
    ++pos_;  // the first letter, already matched
    if (input_.substr(pos_, rest.size()) != rest) {
        // Point at the first byte that differs.
        while (!rest.empty() && pos_ < input_.size() && input_[pos_] == rest.front()) {
            ++pos_;
            rest.remove_prefix(1);
        }
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a value");
        return syntax_error("expected ident");
    }
    // What follows the word is not examined here: in "nullx" the x is left for the caller's next
    // step to refuse.
    pos_ += rest.size();
    return {};
}

// Checks the grammar only and keeps the text as written, leaving conversion and range checks to
// the decoders. A fraction or an exponent makes the token a Float even when its value is whole, as
// in 2.0 or 1e2. Must start at a minus sign or a digit.
Result<Token> Reader::read_number() {
    const std::size_t start = pos_;
    bool integer = true;
    if (input_[pos_] == '-') ++pos_;
    if (pos_ >= input_.size()) return syntax_error("EOF while parsing a value");
    if (input_[pos_] == '0') {
        ++pos_;
        // A leading zero has to stand alone, so "01" fails at the 1 while "0", "-0" and "0.5" go
        // on.
        if (pos_ < input_.size() && is_digit(input_[pos_])) return syntax_error("invalid number");
    } else if (is_digit(input_[pos_])) {
        while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
    } else {
        return syntax_error("invalid number");
    }
    if (pos_ < input_.size() && input_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a value");
        // At least one digit must follow the point; "1." at the end of the input is reported as
        // EOF, "1.x" as an invalid number.
        if (!is_digit(input_[pos_])) return syntax_error("invalid number");
        while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
    }
    if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a value");
        if (!is_digit(input_[pos_])) return syntax_error("invalid number");
        while (pos_ < input_.size() && is_digit(input_[pos_])) ++pos_;
    }
    Token token{integer ? Token::Kind::Integer : Token::Kind::Float};
    token.text = std::string(input_.substr(start, pos_ - start));
    return token;
}

// Reads exactly four hex digits, in either case, and on failure stops at the offending byte.
// "00e9" builds up 0, 0, 14 and then 14 * 16 + 9 = 233.
Result<std::uint32_t> Reader::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a string");
        const char c = input_[pos_];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return syntax_error("invalid escape");
        }
        value = value << 4 | digit;
    }
    return value;
}

// Starts on the opening quote and ends just behind the closing one. Object keys come through here
// too, so escapes in a key are decoded before it is compared with a field name.
Result<std::string> Reader::read_string() {
    const std::size_t start = pos_;
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
        // Copy the plain run up to the next quote, escape or control character at once.
        const std::size_t run_start = pos_;
        while (pos_ < input_.size()) {
            // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
            // pass for control characters.
            const auto c = static_cast<unsigned char>(input_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(input_.substr(run_start, pos_ - run_start));
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a string");
        const char c = input_[pos_];
        if (c == '"') {
            ++pos_;
            break;
        }
        // The run above stops only at a quote, a backslash or a control character, and the first
        // was handled just now.
        if (c != '\\') return syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= input_.size()) return syntax_error("EOF while parsing a string");
        const char escape = input_[pos_++];
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit) return std::unexpected(std::move(unit.error()));
                std::uint32_t code_point = *unit;
                // A low surrogate is valid only as the second half of a pair, which the branch
                // below consumes, so meeting one here is an error.
                if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                    return syntax_error("lone trailing surrogate in hex escape");
                }
                if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                    if (input_.substr(pos_, 2) != "\\u") return syntax_error("lone leading surrogate in hex escape");
                    pos_ += 2;
                    auto low = read_hex4();
                    if (!low) return std::unexpected(std::move(low.error()));
                    if (*low < 0xDC00 || *low > 0xDFFF) return syntax_error("lone leading surrogate in hex escape");
                    // Each half contributes ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, code_point);
                break;
            }
            default:
                // The escape letter was already consumed; stepping back makes the error point at
                // it.
                --pos_;
                return syntax_error("invalid escape");
        }
    }
    // Escapes always add whole code points, so checking the result checks the raw runs.
    if (!common::is_valid_utf8(out)) {
        const std::size_t end = pos_;
        // Reports the opening quote, since the check covers the decoded text and does not say
        // which input byte was bad. The position is restored afterwards.
        pos_ = start;
        auto error = syntax_error("invalid unicode code point in string");
        pos_ = end;
        return error;
    }
    return out;
}

// The first byte after white space settles the kind of value. Commas, colons and closing brackets
// are not expected here: next_element, next_key and close_array consume them.
Result<Token> Reader::next() {
    skip_white_space();
    auto c = peek_byte();
    if (!c) return syntax_error("EOF while parsing a value");
    switch (*c) {
        case 'n': {
            if (auto read = read_literal("ull"); !read) return std::unexpected(std::move(read.error()));
            return Token{Token::Kind::Null};
        }
        case 't':
        case 'f': {
            const bool value = *c == 't';
            if (auto read = read_literal(value ? "rue" : "alse"); !read) {
                return std::unexpected(std::move(read.error()));
            }
            Token token{Token::Kind::Boolean};
            token.boolean = value;
            return token;
        }
        case '"': {
            auto text = read_string();
            if (!text) return std::unexpected(std::move(text.error()));
            Token token{Token::Kind::String};
            token.text = std::move(*text);
            return token;
        }
        case '[':
            if (auto opened = open(Container::Array); !opened) return std::unexpected(std::move(opened.error()));
            return Token{Token::Kind::BeginArray};
        case '{':
            if (auto opened = open(Container::Object); !opened) return std::unexpected(std::move(opened.error()));
            return Token{Token::Kind::BeginObject};
        default:
            if (*c == '-' || is_digit(*c)) return read_number();
            return syntax_error("expected value");
    }
}

// No other JSON value starts with n, so one byte decides, and a misspelled null is an error
// instead of false. At the end of the input it returns false and leaves the EOF error to the read
// that follows.
Result<bool> Reader::take_null() {
    skip_white_space();
    if (peek_byte() != 'n') return false;
    if (auto read = read_literal("ull"); !read) return std::unexpected(std::move(read.error()));
    return true;
}

// Must be called inside an array. For "[1,2]" the first call finds the level empty and consumes
// nothing but white space, the second consumes the comma, and the third consumes the bracket and
// returns false.
Result<bool> Reader::next_element() {
    skip_white_space();
    auto c = peek_byte();
    if (!c) return syntax_error("EOF while parsing a list");
    bool& empty = empty_[depth_ - 1];
    if (*c == ']') {
        close();
        return false;
    }
    // A comma straight after the opening bracket also gets through here; the next() call that
    // follows refuses it with "expected value".
    if (empty) {
        empty = false;
        return true;
    }
    if (*c != ',') return syntax_error("expected `,` or `]`");
    ++pos_;
    skip_white_space();
    // Checked here because next() would report the bracket merely as "expected value".
    if (peek_byte() == ']') return syntax_error("trailing comma");
    return true;
}

// Must be called inside an object, with the value of the previous key already read. On return the
// position is behind the colon, ready for next().
Result<std::optional<std::string>> Reader::next_key() {
    skip_white_space();
    auto c = peek_byte();
    if (!c) return syntax_error("EOF while parsing an object");
    bool& empty = empty_[depth_ - 1];
    if (*c == '}') {
        close();
        return std::optional<std::string>();
    }
    if (!empty) {
        if (*c != ',') return syntax_error("expected `,` or `}`");
        ++pos_;
        skip_white_space();
        // The byte after the comma takes the place of the comma, so the quote check below sees the
        // start of the key in either case.
        c = peek_byte();
        if (!c) return syntax_error("EOF while parsing a value");
        if (*c == '}') return syntax_error("trailing comma");
    }
    empty = false;
    if (*c != '"') return syntax_error("key must be a string");
    auto key = read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    skip_white_space();
    if (!peek_byte()) return syntax_error("EOF while parsing an object");
    if (peek_byte() != ':') return syntax_error("expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(*key));
}

// Used in place of next_element once a fixed number of elements has been read. With two fields,
// "[1,2,3]" fails at the 3.
Result<void> Reader::close_array() {
    skip_white_space();
    auto c = peek_byte();
    if (!c) return syntax_error("EOF while parsing a list");
    if (*c == ']') {
        close();
        return {};
    }
    if (*c == ',') {
        ++pos_;
        skip_white_space();
        if (peek_byte() == ']') return syntax_error("trailing comma");
    }
    return syntax_error("trailing characters");
}

// Skipped values are still parsed, so their syntax errors surface, but repeated keys inside them
// go unnoticed. The recursion is bounded because next() refuses containers nested deeper than
// kMaxDepth.
Result<void> Reader::skip_value() {
    auto token = next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == Token::Kind::BeginArray) {
        for (;;) {
            auto more = next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (auto skipped = skip_value(); !skipped) return skipped;
        }
    }
    if (token->kind == Token::Kind::BeginObject) {
        for (;;) {
            auto key = next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return {};
            if (auto skipped = skip_value(); !skipped) return skipped;
        }
    }
    return {};
}

Result<void> Reader::expect_end() {
    skip_white_space();
    if (pos_ < input_.size()) return syntax_error("trailing characters");
    return {};
}

std::string json_text(std::string_view text) {
    // The arguments ask for compact output with non-ASCII text left as it is. The replace handler
    // matters, as the default one throws on invalid UTF-8.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe(const Token& token) {
    switch (token.kind) {
        case Token::Kind::Null: return "null";
        case Token::Kind::Boolean: return fmt::format("boolean `{}`", token.boolean);
        case Token::Kind::Integer: return fmt::format("integer `{}`", token.text);
        case Token::Kind::Float: return fmt::format("floating point `{}`", token.text);
        case Token::Kind::String: return "string " + json_text(token.text);
        case Token::Kind::BeginArray: return "sequence";
        case Token::Kind::BeginObject: return "map";
    }
    // Reached only if `kind` holds none of the listed values; it keeps every path returning a
    // string.
    return "value";
}

}  // namespace desktop::json
