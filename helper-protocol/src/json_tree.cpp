#include "desktop_helper_ipc/json_tree.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace desktop_helper_ipc::json {
namespace {

// Builds a `Value` from nlohmann's SAX events without recursion: `open_` holds the
// containers being filled, innermost last.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(Value{}); }

    bool boolean(bool value) override { return add(Value::of_boolean(value)); }

    // nlohmann reports non-negative integers through number_unsigned.
    bool number_integer(number_integer_t value) override { return add(Value::of_signed(value)); }

    bool number_unsigned(number_unsigned_t value) override { return add(Value::of_unsigned(value)); }

    bool number_float(number_float_t, const string_t& as_written) override {
        return add(Value::of_float(as_written));
    }

    bool string(string_t& value) override { return add(Value::of_string(std::move(value))); }

    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value::Kind::Object); }

    bool key(string_t& value) override {
        open_.back()->members.push_back({std::move(value), Value{}});
        return true;
    }

    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open(Value::Kind::Array); }

    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Drop the library's "[json.exception.parse_error.101] " tag, keep its description.
        std::string_view text = error.what();
        if (auto tag_end = text.find("] "); text.starts_with("[json.exception.") && tag_end != text.npos) {
            text.remove_prefix(tag_end + 2);
        }
        return fail(std::string(text));
    }

    common::Result<Value> finish(bool parsed) {
        if (error_) {
            return common::fail(*error_);
        }
        if (!parsed || !root_) {
            return common::fail("EOF while parsing a value");
        }
        return std::move(*root_);
    }

private:
    // Where the next value goes: the pending member of the innermost object, the end of
    // the innermost array, or the root.
    Value* slot() {
        if (open_.empty()) {
            root_.emplace();
            return &*root_;
        }
        Value* container = open_.back();
        if (container->kind == Value::Kind::Object) {
            return &container->members.back().value;
        }
        return &container->items.emplace_back();
    }

    bool add(Value value) {
        *slot() = std::move(value);
        return true;
    }

    bool open(Value::Kind kind) {
        if (open_.size() >= kMaxDepth) {
            return fail("recursion limit exceeded");
        }
        Value* container = slot();
        container->kind = kind;
        open_.push_back(container);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    std::optional<Value> root_;
    // Pointers stay valid: a container's vectors only grow while it is the innermost one.
    std::vector<Value*> open_;
    std::optional<std::string> error_;
};

}  // namespace

common::Result<Value> parse(std::string_view text) {
    // The library's lexer takes a NUL byte for the end of input and would accept whatever
    // follows it; no JSON text holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const std::string_view before = text.substr(0, nul);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        return common::fail(fmt::format("parse error at line {}, column {}: syntax error - invalid character NUL",
                                        line, column));
    }
    TreeBuilder builder;
    try {
        bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
        return builder.finish(parsed);
    } catch (const std::exception& error) {
        return common::fail(error.what());
    }
}

}  // namespace desktop_helper_ipc::json
