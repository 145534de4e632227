// A streaming JSON reader for one request. It keeps the byte position, so every error can
// say where reading stopped: syntax errors where the bad byte was met, the request's own
// errors (tag, duplicate or missing "command") where the reader stood when it found them,
// and errors in the command's fields after the whole value, since the tag may come last.
// The fields themselves are read by the protocol's shared field reader.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper_ipc/json.hpp"

namespace desktop_helper {
namespace {

using desktop_helper_ipc::json::Member;
using desktop_helper_ipc::json::Value;

// The 128th nested array or object is refused.
constexpr int kDepthLimit = 128;

// An error with its byte index, or without one yet: the request's own errors get the index
// at which the enclosing value stops reading.
struct ReadError {
    // The message without its position; format() appends line and column.
    std::string text;
    // A count of bytes from the start of the text, not the index of the bad byte: an error on the
    // first byte has index 1 and is shown as column 1.
    std::optional<std::size_t> index;
};

// The reading methods pass errors up unchanged through this type, so the position noted deepest in
// the text is the one reported.
template <class T>
using Read = std::expected<T, ReadError>;

// Makes an error without a position. It is for faults of the request's shape, whose index
// top_level() fills in once it has looked for the closing bracket.
std::unexpected<ReadError> custom(std::string text) {
    return std::unexpected(ReadError{std::move(text), std::nullopt});
}

// JSON allows just these four bytes as white space; std::isspace would also accept vertical tab
// and form feed and depends on the locale.
bool is_white_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is no hex digit, which hex_escape() turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; escape_sequence() sees to both before
// calling. For example 0x20AC takes the three-byte branch and becomes E2 82 AC.
void push_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A recursive descent reader over one text. All methods share at_, which moves forward and is not
// rewound, and depth_, which limits nesting; so one Reader serves one request. It holds a view, so
// the text must outlive it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The order decides which error wins: the value's syntax first, then the command's fields,
    // then anything after the value. A request with both a bad field and trailing text is
    // therefore reported for the field.
    Read<HelperRequest> request() {
        auto parsed = top_level();
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto [command, value] = std::move(*parsed);
        auto request = desktop_helper_ipc::read_command(command, value, desktop_helper_ipc::RuleTypeForms::NameOrMap);
        // at_ now stands just behind the closing bracket, so field errors point at the end of the
        // value and not at the field.
        if (!request) return std::unexpected(ReadError{request.error().what(), at_});
        if (peek_after_white_space()) return error_at_peek("trailing characters");
        return std::move(*request);
    }

    std::string format(const ReadError& error) const {
        std::size_t index = error.index.value_or(at_);
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format("{} at line {} column {}", error.text, line, column);
    }

private:
    // --- positions ----------------------------------------------------------------------

    // At the next byte to read (what has been consumed counts).
    std::unexpected<ReadError> error_here(std::string text) const {
        // Callers that refuse a byte have already consumed it, so the byte is included in the
        // position.
        return std::unexpected(ReadError{std::move(text), at_});
    }

    // Including the byte looked at and refused.
    std::unexpected<ReadError> error_at_peek(std::string text) const {
        return std::unexpected(ReadError{std::move(text), std::min(text_.size(), at_ + 1)});
    }

    // Consumes the white space but not the byte it returns. Skipped white space therefore counts
    // in the position of a later error.
    std::optional<char> peek_after_white_space() {
        while (at_ < text_.size() && is_white_space(text_[at_])) ++at_;
        if (at_ == text_.size()) return std::nullopt;
        return text_[at_];
    }

    // Unlike the method above, this skips nothing. Numbers depend on that, because white space
    // ends them.
    std::optional<char> peek() const {
        if (at_ == text_.size()) return std::nullopt;
        return text_[at_];
    }

    // --- the request's own shape --------------------------------------------------------

    Read<std::pair<std::size_t, Value>> top_level() {
        auto c = peek_after_white_space();
        if (!c) return error_at_peek("EOF while parsing a value");
        // A request that is no container is still read in full, so that the message can describe
        // the value; a syntax error inside it takes precedence.
        if (*c != '{' && *c != '[') {
            auto value = any_value();
            if (!value) return std::unexpected(std::move(value.error()));
            return error_here(fmt::format("invalid type: {}, expected internally tagged enum HelperRequest",
                                          desktop_helper_ipc::describe(*value)));
        }
        // The outermost container uses up one level of the same budget that any_value() draws on
        // for nested ones.
        if (--depth_ == 0) return error_at_peek("recursion limit exceeded");
        ++at_;
        auto read = *c == '{' ? tagged_object() : tagged_array();
        // As with any container, its end is looked for even after a failure inside: the
        // failure's position then counts the white space and the closing bracket.
        close_container(*c == '{' ? '}' : ']');
        ++depth_;
        if (!read) {
            // Fills in the position for errors made by custom(). For "{}" the closing brace has
            // been consumed by now, so the missing command is reported at column 2.
            if (!read.error().index) read.error().index = at_;
            return std::unexpected(std::move(read.error()));
        }
        return read;
    }

    void close_container(char close) {
        // An empty optional compares unequal to any character, so at the end of the text nothing
        // is consumed. Another byte than the expected bracket is left alone too.
        if (peek_after_white_space() == close) ++at_;
    }

    // Yields the command's index together with the object holding the remaining members. A missing
    // tag can be decided only after the last member, because "command" may stand anywhere.
    Read<std::pair<std::size_t, Value>> tagged_object() {
        Value object{Value::Kind::Object};
        std::optional<std::size_t> command;
        if (auto read = object_members(object, &command); !read) return std::unexpected(std::move(read.error()));
        if (!command) return custom("missing field `command`");
        return std::pair{*command, std::move(object)};
    }

    Read<std::pair<std::size_t, Value>> tagged_array() {
        Value array{Value::Kind::Array};
        auto c = peek_after_white_space();
        if (!c) return error_at_peek("EOF while parsing a list");
        if (*c == ']') return custom("missing field `command`");
        auto tag = tag_value();
        if (!tag) return std::unexpected(std::move(tag.error()));
        // A string item keeps the tag's place, so the fields start at index 1 just as they do on
        // the wire.
        array.items.emplace_back(Value::Kind::String);
        // The tag was the first element, so false is passed: the next element must be preceded by
        // a comma.
        if (auto rest = array_elements(array, false); !rest) return std::unexpected(std::move(rest.error()));
        return std::pair{*tag, std::move(array)};
    }

    // The "command" value: a string naming a command, read where it stands.
    Read<std::size_t> tag_value() {
        auto c = peek_after_white_space();
        if (!c) return error_at_peek("EOF while parsing a value");
        if (*c == '[' || *c == '{') {
            // Refused before it is read: the position stays in front of it.
            auto refused = desktop_helper_ipc::read_command_tag(Value{*c == '[' ? Value::Kind::Array : Value::Kind::Object});
            return error_here(refused.error().what());
        }
        auto value = any_value();
        if (!value) return std::unexpected(std::move(value.error()));
        auto command = desktop_helper_ipc::read_command_tag(*value);
        // The value has been read by now, so an unknown command is reported behind it, unlike the
        // containers refused above.
        if (!command) return error_here(command.error().what());
        return *command;
    }

    // --- plain JSON ---------------------------------------------------------------------

    // Before the next member of an object or element of an array: false at its end (the
    // closing bracket left for the caller), true past the separating comma, at the item.
    Read<bool> next_item(char close, bool& first) {
        // For "[1,]" the comma is consumed and the bracket behind it is refused as a trailing
        // comma. For "[,1]" the leading comma is not treated as a separator: true is returned with
        // the reader still on it, and any_value() refuses it.
        auto c = peek_after_white_space();
        if (!c) return error_at_peek(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
        if (*c == close) return false;
        if (*c == ',' && !first) {
            ++at_;
            c = peek_after_white_space();
        } else if (first) {
            first = false;
        } else {
            // The braces are the format placeholder, replaced by the bracket that would close this
            // container.
            return error_at_peek(fmt::format("expected `,` or `{}`", close));
        }
        if (!c) return error_at_peek("EOF while parsing a value");
        if (*c == close) return error_at_peek("trailing comma");
        return true;
    }

    // The next key of an object, none at its end (the closing brace is left for the caller).
    Read<std::optional<std::string>> next_key(bool& first) {
        // There are three outcomes to keep apart: an error, an empty optional at the closing
        // brace, and a key with the reader just behind its closing quote.
        auto more = next_item('}', first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<std::string>();
        if (peek() != '"') return error_at_peek("key must be a string");
        ++at_;
        std::string key;
        if (auto read = string_body(key); !read) return std::unexpected(std::move(read.error()));
        return std::optional<std::string>(std::move(key));
    }

    Read<void> object_colon() {
        auto c = peek_after_white_space();
        if (!c) return error_at_peek("EOF while parsing an object");
        if (*c != ':') return error_at_peek("expected `:`");
        ++at_;
        return {};
    }

    // Elements up to the closing bracket (left for the caller).
    Read<void> array_elements(Value& array, bool first) {
        // The loop ends at the closing bracket or on the first error; elements are appended in the
        // order they are written.
        while (true) {
            auto more = next_item(']', first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            auto value = any_value();
            if (!value) return std::unexpected(std::move(value.error()));
            array.items.push_back(std::move(*value));
        }
    }

    // The first byte decides the kind of value. Scalars and containers alike are consumed
    // completely, so the caller goes on with the separator or closing bracket.
    Read<Value> any_value() {
        auto c = peek_after_white_space();
        if (!c) return error_at_peek("EOF while parsing a value");
        switch (*c) {
            case 'n': return literal("null", Value{Value::Kind::Null});
            case 't': return literal("true", Value::of_boolean(true));
            case 'f': return literal("false", Value::of_boolean(false));
            case '"': {
                ++at_;
                std::string text;
                if (auto read = string_body(text); !read) return std::unexpected(std::move(read.error()));
                return Value::of_string(std::move(text));
            }
            case '[':
            case '{': {
                // The level is given back after the container has closed, so siblings do not add
                // up: "[[],[]]" needs two levels, not three. On an error it is not restored, as
                // reading ends there.
                if (--depth_ == 0) return error_at_peek("recursion limit exceeded");
                ++at_;
                Value v{*c == '[' ? Value::Kind::Array : Value::Kind::Object};
                auto read = *c == '[' ? array_elements(v, true) : object_members(v);
                if (!read) return std::unexpected(std::move(read.error()));
                ++at_;  // the closing bracket, seen by the loop
                ++depth_;
                return v;
            }
            default:
                if (*c == '-' || is_digit(*c)) return number();
                return error_at_peek("expected value");
        }
    }

    // Members up to the closing brace (left for the caller). With `command`, this is the
    // request's own object: its "command" member is the tag, read where it stands and not kept.
    Read<void> object_members(Value& object, std::optional<std::size_t>* command = nullptr) {
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return {};
            const bool is_tag = command != nullptr && **key == "command";
            // Checked as soon as the key is known, so the second tag's value is not read.
            if (is_tag && *command) return custom("duplicate field `command`");
            if (auto colon = object_colon(); !colon) return std::unexpected(std::move(colon.error()));
            if (is_tag) {
                auto tag = tag_value();
                if (!tag) return std::unexpected(std::move(tag.error()));
                *command = *tag;
                // Skipping the push keeps the tag out of the members, which leaves just the
                // command's own fields.
                continue;
            }
            auto value = any_value();
            if (!value) return std::unexpected(std::move(value.error()));
            // Repeated keys other than the tag are all kept, in the order they are written.
            object.members.push_back({std::move(**key), std::move(*value)});
        }
    }

    // The caller has matched the first letter, so comparison starts at the second. A wrong letter
    // is consumed before it is refused: "nux" fails at column 3. What follows the word is left to
    // the caller.
    Read<Value> literal(std::string_view word, Value value) {
        ++at_;
        for (char expected : word.substr(1)) {
            if (at_ == text_.size()) return error_here("EOF while parsing a value");
            if (text_[at_++] != expected) return error_here("expected ident");
        }
        return value;
    }

    // After the opening quote; consumes the closing one.
    Read<void> string_body(std::string& out) {
        // Plain bytes are copied as whole runs from start up to the next quote, backslash or
        // control byte, not one at a time.
        std::size_t start = at_;
        while (true) {
            while (at_ < text_.size()) {
                // The cast matters where char is signed: bytes of multi-byte UTF-8 characters
                // would be negative there and pass for control characters.
                auto byte = static_cast<unsigned char>(text_[at_]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                ++at_;
            }
            if (at_ == text_.size()) return error_here("EOF while parsing a string");
            char c = text_[at_];
            out.append(text_.substr(start, at_ - start));
            ++at_;
            if (c == '"') {
                // Validity is checked once for the whole string, so an error is reported behind
                // the closing quote and not at the bad byte. Both callers pass an empty buffer.
                if (!common::is_valid_utf8(out)) return error_here("invalid unicode code point");
                return {};
            }
            if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (auto escape = escape_sequence(out); !escape) return escape;
            // The next run begins behind the escape, whose decoded form is already in out.
            start = at_;
        }
    }

    Read<void> escape_sequence(std::string& out) {
        if (at_ == text_.size()) return error_here("EOF while parsing a string");
        switch (text_[at_++]) {
            case '"': out.push_back('"'); return {};
            case '\\': out.push_back('\\'); return {};
            case '/': out.push_back('/'); return {};
            case 'b': out.push_back('\b'); return {};
            case 'f': out.push_back('\f'); return {};
            case 'n': out.push_back('\n'); return {};
            case 'r': out.push_back('\r'); return {};
            case 't': out.push_back('\t'); return {};
            case 'u': break;
            default: return error_here("invalid escape");
        }
        auto first = hex_escape();
        if (!first) return std::unexpected(std::move(first.error()));
        std::uint32_t cp = *first;
        // A low surrogate has no meaning without a high one before it, so it is refused when it
        // comes first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (at_ == text_.size()) return error_here("EOF while parsing a string");
                if (text_[at_++] != expected) return error_here("unexpected end of hex escape");
            }
            auto second = hex_escape();
            if (!second) return std::unexpected(std::move(second.error()));
            if (*second < 0xDC00 || *second > 0xDFFF) return error_here("lone leading surrogate in hex escape");
            // Each half supplies ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        push_utf8(cp, out);
        return {};
    }

    Read<std::uint32_t> hex_escape() {
        // at_ does not exceed the text's size, so the subtraction cannot wrap. With fewer than
        // four bytes left the reader moves to the end, and the error is placed there whatever
        // those bytes are.
        if (text_.size() - at_ < 4) {
            at_ = text_.size();
            return error_here("EOF while parsing a string");
        }
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[at_++]);
            if (digit < 0) return error_here("invalid escape");
            // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9.
            n = (n << 4) | static_cast<std::uint32_t>(digit);
        }
        return n;
    }

    // An integer that fits 64 bits stays an integer (negative ones down to -2^63); anything
    // with a fraction, an exponent or more magnitude is a floating-point number.
    Read<Value> number() {
        std::size_t start = at_;
        bool negative = text_[at_] == '-';
        if (negative) ++at_;
        if (at_ == text_.size()) return error_here("EOF while parsing a value");
        char c = text_[at_++];
        std::uint64_t magnitude = 0;
        bool fits = true;
        if (c == '0') {
            // A zero may not be followed by another digit: "0" and "0.5" pass, "01" is refused.
            if (peek() && is_digit(*peek())) return error_at_peek("invalid number");
        } else if (c >= '1' && c <= '9') {
            magnitude = static_cast<std::uint64_t>(c - '0');
            while (peek() && is_digit(*peek())) {
                auto digit = static_cast<std::uint64_t>(*peek() - '0');
                // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5
                // still fits, giving the 64-bit maximum, while a 6 does not. After that the digits
                // are still consumed, but magnitude stays as it was.
                if (fits && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
                if (fits) magnitude = magnitude * 10 + digit;
                ++at_;
            }
        } else {
            return error_here("invalid number");
        }
        bool is_float = !fits;
        if (peek() == '.') {
            is_float = true;
            ++at_;
            std::size_t digits = 0;
            while (peek() && is_digit(*peek())) {
                ++at_;
                ++digits;
            }
            // At least one digit must follow the point. The message depends on whether the text
            // ended there or another byte stood in the way.
            if (digits == 0) return error_at_peek(peek() ? "invalid number" : "EOF while parsing a value");
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (at_ == text_.size()) return error_here("EOF while parsing a value");
            // The byte is consumed before it is judged, so a bad one counts in the position. One
            // digit is required, even after a sign.
            if (!is_digit(text_[at_++])) return error_here("invalid number");
            while (peek() && is_digit(*peek())) ++at_;
        }
        std::string written(text_.substr(start, at_ - start));
        if (!is_float && negative) {
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            if (magnitude <= min_magnitude) {
                // 2^63 does not fit a signed 64-bit integer, so it cannot be cast and negated; the
                // minimum is returned directly instead.
                return Value::of_signed(magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude));
            }
            // Below -2^63 the number is kept as floating point: -9223372036854775808 is still an
            // integer, -9223372036854775809 is not.
            is_float = true;
        }
        if (!is_float) return Value::of_unsigned(magnitude);
        // The conversion serves just to detect overflow, as with 1e999. The value keeps the digits
        // as written, so nothing is rounded here.
        if (std::isinf(std::strtod(written.c_str(), nullptr))) return error_here("number out of range");
        return Value::of_float(std::move(written));
    }

    std::string_view text_;
    // The number of bytes consumed so far, at most the text's size.
    std::size_t at_ = 0;
    // Levels still available. It is lowered before the test for zero, so 127 nested containers
    // pass and the next one is refused.
    int depth_ = kDepthLimit;
};

}  // namespace

// The reader has to outlive the failed request, because turning the byte index into line and
// column needs the text again.
common::Result<HelperRequest> read_helper_request(std::string_view text) {
    Reader reader(text);
    auto request = reader.request();
    if (!request) return common::fail(reader.format(request.error()));
    return std::move(*request);
}

}  // namespace desktop_helper
