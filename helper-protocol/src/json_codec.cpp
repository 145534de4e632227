// Requests and replies to and from JSON. Every struct of the protocol is described once by
// the table of its keys in wire order (json_keys.hpp); one generic reader and one generic
// writer serve all of them, so key order, null handling and error texts cannot drift apart.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/decoding.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "desktop_helper_ipc/json_keys.hpp"
#include "desktop_helper_ipc/json_tree.hpp"

namespace desktop_helper_ipc {
namespace {

using common::Result;
using json::Value;
using Ordered = nlohmann::ordered_json;
using Forms = RuleTypeForms;

// ---------------------------------------------------------------------------------------
// Error texts

std::string json_string(std::string_view text) {
    // Text that is not UTF-8 cannot come out of the parser, but a caller's may: show U+FFFD.
    return Ordered(text).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace

// Renders the value that was found for "invalid type" errors. Scalars show their content, a float
// as it was written and a string quoted and escaped as JSON; arrays and objects show just their
// kind, so the error stays short however large they are.
std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
        case Value::Kind::Signed: return fmt::format("integer `{}`", value.signed_value);
        case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
        case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
        case Value::Kind::String: return "string " + json_string(value.text);
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

namespace {

std::unexpected<common::Error> invalid_type(const Value& found, std::string_view expected) {
    return common::decoding::invalid_type(describe(found), expected);
}

using common::decoding::duplicate_field;
using common::decoding::invalid_length;
using common::decoding::invalid_value;
using common::decoding::missing_field;
using common::decoding::unknown_variant;

// ---------------------------------------------------------------------------------------
// Values: Codec<T>::read turns a JSON value into a T, Codec<T>::write a T into JSON.

template <class T>
struct Codec;

// The readers and writers of a struct's keys; defined below for every struct of the protocol.
template <class T>
struct Spec {
    // Types without a key table end here. The specialization for json_keys::Keyed types sets this
    // to true, which makes them Described and gives them the struct Codec; it has to be declared
    // before Described is first tested on such a type.
    static constexpr bool defined = false;
};

template <class T>
concept Described = Spec<T>::defined;

using common::decoding::is_optional_v;
using common::decoding::MemberOf;

// Accepts integer tokens whose value fits T, whichever sign kind the parser gave them: 5 arrives
// as Unsigned and still fills an int64_t. A float token is a type error even when it is whole,
// such as 1.0. bool counts as integral in C++, so it is excluded and takes JSON booleans instead.
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
    static Result<T> read(const Value& value, Forms) {
        constexpr std::string_view expected = common::decoding::integer_type_name<T>();
        if (value.kind == Value::Kind::Signed) {
            // in_range compares by value across signedness, so -1 is refused for an unsigned T
            // instead of wrapping to a huge number.
            if (std::in_range<T>(value.signed_value)) return static_cast<T>(value.signed_value);
            return invalid_value(fmt::format("integer `{}`", value.signed_value), expected);
        }
        if (value.kind == Value::Kind::Unsigned) {
            if (std::in_range<T>(value.unsigned_value)) return static_cast<T>(value.unsigned_value);
            return invalid_value(fmt::format("integer `{}`", value.unsigned_value), expected);
        }
        return invalid_type(value, expected);
    }
    static Ordered write(T value) { return value; }
};

template <>
struct Codec<bool> {
    static Result<bool> read(const Value& value, Forms) {
        if (value.kind == Value::Kind::Boolean) return value.boolean;
        return invalid_type(value, "a boolean");
    }
    static Ordered write(bool value) { return value; }
};

template <>
struct Codec<std::string> {
    static Result<std::string> read(const Value& value, Forms) {
        if (value.kind == Value::Kind::String) return value.text;
        return invalid_type(value, "a string");
    }
    static Ordered write(const std::string& value) { return value; }
};

// A diagnostics message: canonical standard base64 in a JSON string.
template <>
struct Codec<MessageBytes> {
    static Result<MessageBytes> read(const Value& value, Forms) {
        if (value.kind != Value::Kind::String) return invalid_type(value, "a base64 string");
        auto bytes = common::base64::decode(value.text);
        // A string that does not decode is an invalid value, not an invalid type, and the
        // decoder's own message takes the place of the value found.
        if (!bytes) return invalid_value(bytes.error().what(), "canonical standard base64");
        return std::move(*bytes);
    }
    static Ordered write(const MessageBytes& value) { return common::base64::encode(value); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& value, Forms forms) {
        if (value.kind != Value::Kind::Array) return invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.items.size());
        for (const auto& item : value.items) {
            auto element = Codec<T>::read(item, forms);
            // The first bad element fails the whole list; no partial list is returned.
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        return out;
    }
    static Ordered write(const std::vector<T>& value) {
        Ordered out = Ordered::array();
        for (const auto& element : value) out.push_back(Codec<T>::write(element));
        return out;
    }
};

// An optional value reads null as absent; an absent key is handled by the struct reader.
template <class T>
struct Codec<std::optional<T>> {
    // There is no matching write: field() unwraps a present optional itself and reports an absent
    // one to write_into, which decides between null and no key.
    static Result<std::optional<T>> read(const Value& value, Forms forms) {
        if (value.kind == Value::Kind::Null) return std::optional<T>();
        auto inner = Codec<T>::read(value, forms);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

// Enumerations travel by variant name, exactly as spelled.
template <class E>
    requires std::is_enum_v<E>
struct Codec<E> {
    static Result<E> read(const Value& value, Forms forms) {
        // The caller's choice of forms matters for RuleType alone; other enumerations take a plain
        // string under either setting.
        if constexpr (std::is_same_v<E, vpn_config::RuleType>) {
            if (forms == Forms::NameOrMap) return read_name_or_map(value);
        }
        if (value.kind != Value::Kind::String) return invalid_type(value, vpn_config::type_name<E>());
        if (auto known = vpn_config::from_name<E>(value.text)) return *known;
        return unknown_variant(value.text, names());
    }
    static Ordered write(E value) { return std::string(vpn_config::name(value)); }

private:
    // A unit variant also stands as a map with its name as the single key and null or an
    // empty map as the value.
    static Result<E> read_name_or_map(const Value& value) {
        // Both point into the value being read. inner stays null for the string form, which has no
        // content to check.
        const std::string* name = nullptr;
        const Value* inner = nullptr;
        if (value.kind == Value::Kind::String) {
            name = &value.text;
        } else if (value.kind == Value::Kind::Object) {
            // The tree keeps duplicate members, so an object that repeats one key counts as two
            // members and is refused here.
            if (value.members.size() != 1) return invalid_value("map", "map with a single key");
            name = &value.members.front().key;
            inner = &value.members.front().value;
        } else {
            return invalid_type(value, "string or map");
        }
        // The name is checked before the content, so an unknown name with bad content is reported
        // as an unknown variant.
        auto known = vpn_config::from_name<E>(*name);
        if (!known) return unknown_variant(*name, names());
        // With X a known name, {"X": null} and {"X": {}} pass, while {"X": 1} and {"X": {"a": 1}}
        // are type errors that expect "unit".
        if (inner != nullptr && inner->kind != Value::Kind::Null &&
            !(inner->kind == Value::Kind::Object && inner->members.empty())) {
            return invalid_type(*inner, "unit");
        }
        return *known;
    }

    static std::span<const std::string_view> names() {
        // Must be static: the returned span points into this array, and a local one would be gone
        // after the return.
        static constexpr auto all = vpn_config::variant_names<E>();
        return all;
    }
};

// ---------------------------------------------------------------------------------------
// Structs

template <class T>
struct FieldSpec {
    std::string_view key;
    // Asked in the object form, where a key can be missing. The array form has a place for each
    // key and checks the length instead.
    bool required;
    // A plain function pointer, so structs with different member types share one table layout that
    // can be built at compile time.
    Result<void> (*read)(const Value&, T&, Forms);
    std::optional<Ordered> (*write)(const T&);  // none for an absent optional member
};

// The key of one member: required unless the member is optional.
template <auto Member>
constexpr FieldSpec<typename MemberOf<Member>::Class> field(std::string_view key) {
    using C = typename MemberOf<Member>::Class;
    using M = typename MemberOf<Member>::Type;
    // The member is a template argument, so the two lambdas capture nothing and convert to the
    // function pointers FieldSpec holds.
    return {
        key,
        !is_optional_v<M>,
        [](const Value& value, C& out, Forms forms) -> Result<void> {
            auto read = Codec<M>::read(value, forms);
            if (!read) return std::unexpected(std::move(read.error()));
            out.*Member = std::move(*read);
            return {};
        },
        [](const C& in) -> std::optional<Ordered> {
            if constexpr (is_optional_v<M>) {
                // Absence is about the optional, not its content: a present but empty list is
                // written as [], and an absent one yields no value.
                if (!(in.*Member)) return std::nullopt;
                return Codec<typename M::value_type>::write(*(in.*Member));
            } else {
                return Codec<M>::write(in.*Member);
            }
        },
    };
}

using Command = HelperRequest::Command;
// Taken from the variant, so kCommandReaders grows with it by itself. kVariantNames does not: a
// name too few would compile and leave an empty text at the end, while one too many fails to
// compile.
inline constexpr std::size_t kCommandCount = std::variant_size_v<Command>;

// The variant names, in the same order as kCommandNames.
constexpr std::array<std::string_view, kCommandCount> kVariantNames = {
    "Ping",          "ProtocolVersion",  "Snapshot",          "ImportProfile",      "RefreshProfiles",
    "RefreshRuleSets", "DeleteProfile",  "AssignRulesetProxy", "AddRuleset",        "ImportRuleset",
    "AddCustomRule", "DeleteCustomRule", "SetNoProxyEntries", "TestProxyLatencies", "SetSystemProxy",
    "StartTun",      "StopTun",          "Status",            "NetworkChanged",     "ReloadConfig",
    "TrafficStats",  "Connections",      "FakeDnsCount",      "FakeDns",            "DnsServers",
};

// Walks the alternatives at compile time until the type matches; ImportProfile gives 3. A type
// outside Command would run past the last alternative and fail to compile, which is why
// struct_text asks in_command first.
template <class V, std::size_t I = 0>
constexpr std::size_t command_index() {
    if constexpr (std::is_same_v<V, std::variant_alternative_t<I, Command>>) {
        return I;
    } else {
        return command_index<V, I + 1>();
    }
}

template <class T>
constexpr bool in_command() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<T, std::variant_alternative_t<I, Command>> || ...);
    }(std::make_index_sequence<kCommandCount>{});
}

// "struct ProxyRecord" or "struct variant HelperRequest::ImportProfile".
template <class T>
std::string struct_text() {
    if constexpr (in_command<T>()) {
        return fmt::format("struct variant HelperRequest::{}", kVariantNames[command_index<T>()]);
    } else {
        return fmt::format("struct {}", json_keys::Keys<T>::name);
    }
}

// Reads an object's members in document order, looking each key up in T's table. Keys the table
// lacks are skipped, which lets a command's fields be read from the same object as its "command"
// tag. The first error ends the read, so a bad value is reported before a missing key.
template <class T>
Result<T> read_members(std::span<const json::Member> members, Forms forms) {
    const auto& fields = Spec<T>::fields;
    // Needed because out starts with defaults: without it, a missing id could not be told from an
    // id of 0.
    std::array<bool, std::size(Spec<T>::fields)> seen{};
    T out{};
    for (const auto& [key, value] : members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            // Checked before the second value is read, so a repeated key is reported as a
            // duplicate even if that value is bad. Repeats of unknown keys go unnoticed.
            if (seen[i]) return duplicate_field(key);
            seen[i] = true;
            if (auto read = fields[i].read(value, out, forms); !read) return std::unexpected(std::move(read.error()));
            break;
        }
    }
    // Missing keys are reported in table order, one per call. Optional members that were not seen
    // keep their empty default.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required) return missing_field(fields[i].key);
    }
    return out;
}

// The array form: every value in key order, optional ones included (as null when absent).
template <class T>
Result<T> read_elements(std::span<const Value> items, Forms forms) {
    const auto& fields = Spec<T>::fields;
    // The length must match exactly, because elements are matched by position. For a struct with
    // two keys, an array of one is refused with a text ending in "with 2 elements".
    if (items.size() != fields.size()) {
        return invalid_length(items.size(), fmt::format("{} with {} element{}", struct_text<T>(), fields.size(),
                                                        fields.size() == 1 ? "" : "s"));
    }
    T out{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (auto read = fields[i].read(items[i], out, forms); !read) return std::unexpected(std::move(read.error()));
    }
    return out;
}

template <Described T>
struct Codec<T> {
    static Result<T> read(const Value& value, Forms forms) {
        if (value.kind == Value::Kind::Object) return read_members<T>(value.members, forms);
        if (value.kind == Value::Kind::Array) return read_elements<T>(value.items, forms);
        return invalid_type(value, struct_text<T>());
    }

    static Ordered write(const T& value) {
        Ordered out = Ordered::object();
        write_into(value, out);
        return out;
    }

    // Kept apart from write so that write_request can add a command's fields to an object that
    // already holds "command".
    static void write_into(const T& value, Ordered& out) {
        for (const auto& spec : Spec<T>::fields) {
            if (auto written = spec.write(value)) {
                // The ordered JSON type keeps insertion order, so the table's order becomes the
                // order on the wire.
                out[std::string(spec.key)] = std::move(*written);
            } else if (Spec<T>::absent_as_null) {
                // A setting of each struct: an absent optional is written as null or left out. The
                // readers here take both as absent.
                out[std::string(spec.key)] = nullptr;
            }
        }
    }
};

// Every keyed struct of the protocol, read and written through its one key table.
template <json_keys::Keyed T>
struct Spec<T> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = json_keys::Keys<T>::absent_as_null;
    // The lambda turns each table entry into a FieldSpec, with the member as a template argument
    // and its wire name as the key.
    static constexpr auto fields =
        json_keys::fields_of<T>([]<auto Member>(json_keys::Key<Member> key) { return field<Member>(key.name); });
};

// ---------------------------------------------------------------------------------------
// Requests

// The fields of command I: the members of the request object ("command" among them, which
// no command has as a field), or the array's elements after the command name.
template <std::size_t I>
Result<HelperRequest> read_command_fields(const Value& request, Forms forms) {
    using V = std::variant_alternative_t<I, Command>;
    if constexpr (std::is_empty_v<V>) {
        // A command without fields ignores other keys, but its array form holds the name alone.
        if (request.kind == Value::Kind::Array && request.items.size() > 1) {
            return invalid_length(request.items.size() - 1,
                                  fmt::format("unit variant HelperRequest::{}", kVariantNames[I]));
        }
        return HelperRequest{V{}};
    } else {
        // The request must be an object or a non-empty array, since subspan(1) drops the command
        // name. read_request ensures this by reading the tag out of the request first.
        auto fields = request.kind == Value::Kind::Object
                          ? read_members<V>(request.members, forms)
                          : read_elements<V>(std::span(request.items).subspan(1), forms);
        if (!fields) return std::unexpected(std::move(fields.error()));
        return HelperRequest{std::move(*fields)};
    }
}

// One reader per alternative, in variant order, so the index from read_command_tag selects the
// reader of the same command.
constexpr auto kCommandReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{&read_command_fields<I>...};
}(std::make_index_sequence<kCommandCount>{});

// Writes compact JSON. Text that is not UTF-8 is replaced with U+FFFD, because the library would
// otherwise throw; the peer then receives the replacement, not the original bytes.
std::string dump(const Ordered& document) {
    return document.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace

// Returns the command's position in the variant, which read_command takes as its index. Names
// match exactly, and an unknown one is answered with the list of known names.
Result<std::size_t> read_command_tag(const Value& value) {
    if (value.kind != Value::Kind::String) return invalid_type(value, "variant identifier");
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (kCommandNames[i] == value.text) return i;
    }
    return unknown_variant(value.text, kCommandNames);
}

// For callers that have read the tag themselves and want to choose the RuleType forms. It does not
// compare the index with the tag inside the request, so the caller must pass the pair that belongs
// together.
Result<HelperRequest> read_command(std::size_t command, const Value& request, RuleTypeForms forms) {
    if (command >= kCommandCount) return common::fail("command index out of range");
    return kCommandReaders[command](request, forms);
}

std::string write_request(const HelperRequest& request) {
    Ordered out = Ordered::object();
    // Inserted first so that the tag leads the object; Ping becomes {"command":"ping"}.
    out["command"] = std::string(command_name(request));
    std::visit(
        [&out]<class V>(const V& fields) {
            // Commands without members add nothing, and skipping them at compile time means they
            // need no key table here.
            if constexpr (!std::is_empty_v<V>) Codec<V>::write_into(fields, out);
        },
        request.command);
    return dump(out);
}

std::string write_response(const HelperResponse& response) {
    return dump(Codec<HelperResponse>::write(response));
}

// Works in two steps: find the command, then read the whole request again with that command's
// reader. An unknown or repeated command is therefore reported before any error in the fields.
Result<HelperRequest> read_request(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Value& request = *parsed;

    std::optional<std::size_t> command;
    if (request.kind == Value::Kind::Object) {
        // The tag may stand anywhere; it is read where it stands, the fields once it is known.
        for (const auto& [key, value] : request.members) {
            if (key != "command") continue;
            // A second tag is refused even when it names the same command, and its value is not
            // looked at.
            if (command) return duplicate_field("command");
            auto index = read_command_tag(value);
            if (!index) return std::unexpected(std::move(index.error()));
            command = *index;
        }
    } else if (request.kind == Value::Kind::Array) {
        // An empty array leaves the command unset, so it ends below as a missing "command", like
        // an object without the tag.
        if (!request.items.empty()) {
            auto index = read_command_tag(request.items.front());
            if (!index) return std::unexpected(std::move(index.error()));
            command = *index;
        }
    } else {
        return invalid_type(request, "internally tagged enum HelperRequest");
    }
    if (!command) return missing_field("command");
    // Rule types are taken by name alone here; the map form is open to callers of read_command.
    return kCommandReaders[*command](request, Forms::Name);
}

// Goes through the generic struct reader, so unknown keys in a reply object are ignored and the
// array form is accepted too. Reading succeeds for a failure reply as well: the caller still has
// to look at ok.
Result<HelperResponse> read_response(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Codec<HelperResponse>::read(*parsed, Forms::Name);
}

}  // namespace desktop_helper_ipc
