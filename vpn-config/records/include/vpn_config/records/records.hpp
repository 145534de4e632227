/*
 * Each enumeration here has explicit 64-bit codes, and its EnumTable specialisation pairs every
 * variant with a name and a display text. The function templates are linear scans over that table:
 * from_code and from_name turn an integer or a text into a variant and give none when no row
 * matches, while name and display_text go the other way. A new variant therefore needs both an
 * enumerator and a table row, or the lookups will not find it. The record structs are plain values
 * that own their strings and compare field by field.
 */
#pragma once
// Records and enumerations of the configuration store. The integer codes are the values
// stored in vpn.db; `name` gives the variant name (also the JSON name) and `display_text`
// the text shown to people.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vpn_config {

// Codes start at 1, unlike the other enumerations, so a stored 0 matches no row and from_code
// gives none for it.
enum class RuleType : std::int64_t {
    Domain = 1,
    DomainSuffix = 2,
    DomainKeyword = 3,
    GeoIP = 4,
    ProcessName = 5,
};

enum class ProxyProtocol : std::int64_t {
    Direct = 0,
    Trojan = 1,
    Shadowsocks = 2,
    Hysteria2 = 3,
};

enum class ProxyOrigin : std::int64_t {
    BuiltIn = 0,
    Config = 1,
    Profile = 2,
    Manual = 3,
};

enum class ProfileKind : std::int64_t {
    Config = 0,
    Profile = 1,
};

namespace detail {

// The views point at string literals in the tables below, so they stay valid for the whole run and
// can be handed out freely.
template <class E>
struct EnumEntry {
    E value;
    std::string_view name;
    std::string_view display;
};

// Declared without a body, so a lookup on an enumeration that has no specialisation fails to
// compile instead of finding nothing at run time.
template <class E>
struct EnumTable;

template <>
struct EnumTable<RuleType> {
    static constexpr std::string_view type_name = "enum RuleType";
    // The array size must equal the number of rows. With 6 and only five rows, the last entry
    // would be zero-filled, and from_code(0) would return a variant that does not exist.
    static constexpr std::array<EnumEntry<RuleType>, 5> entries{{
        {RuleType::Domain, "Domain", "Domain"},
        {RuleType::DomainSuffix, "DomainSuffix", "DomainSuffix"},
        {RuleType::DomainKeyword, "DomainKeyword", "DomainKeyword"},
        {RuleType::GeoIP, "GeoIP", "GeoIP"},
        {RuleType::ProcessName, "ProcessName", "ProcessName"},
    }};
};

template <>
struct EnumTable<ProxyProtocol> {
    static constexpr std::string_view type_name = "enum ProxyProtocol";
    // Name and display text can differ by more than case: Shadowsocks is shown as "ss". from_name
    // reads only the name column, so it gives none for "ss".
    static constexpr std::array<EnumEntry<ProxyProtocol>, 4> entries{{
        {ProxyProtocol::Direct, "Direct", "direct"},
        {ProxyProtocol::Trojan, "Trojan", "trojan"},
        {ProxyProtocol::Shadowsocks, "Shadowsocks", "ss"},
        {ProxyProtocol::Hysteria2, "Hysteria2", "hysteria2"},
    }};
};

template <>
struct EnumTable<ProxyOrigin> {
    static constexpr std::string_view type_name = "enum ProxyOrigin";
    static constexpr std::array<EnumEntry<ProxyOrigin>, 4> entries{{
        {ProxyOrigin::BuiltIn, "BuiltIn", "builtin"},
        {ProxyOrigin::Config, "Config", "config"},
        {ProxyOrigin::Profile, "Profile", "profile"},
        {ProxyOrigin::Manual, "Manual", "manual"},
    }};
};

template <>
struct EnumTable<ProfileKind> {
    static constexpr std::string_view type_name = "enum ProfileKind";
    static constexpr std::array<EnumEntry<ProfileKind>, 2> entries{{
        {ProfileKind::Config, "Config", "config"},
        {ProfileKind::Profile, "Profile", "profile"},
    }};
};

}  // namespace detail

// The stored integer of a variant.
template <class E>
constexpr std::int64_t code(E value) noexcept {
    // The result needs no conversion because the enumerations above all fix std::int64_t as their
    // underlying type.
    return std::to_underlying(value);
}

// The variant with this stored integer, or none for an unknown code.
template <class E>
constexpr std::optional<E> from_code(std::int64_t stored) noexcept {
    // Compares integers and returns the table's own value, so an unchecked number is never cast to
    // the enumeration. For ProxyOrigin, 3 gives Manual and 4 gives none.
    for (const auto& entry : detail::EnumTable<E>::entries) {
        if (code(entry.value) == stored) return entry.value;
    }
    return std::nullopt;
}

// The variant name: "DomainSuffix", "Shadowsocks", "BuiltIn", "Profile".
template <class E>
constexpr std::string_view name(E value) noexcept {
    for (const auto& entry : detail::EnumTable<E>::entries) {
        if (entry.value == value) return entry.name;
    }
    // Reached only for a value without a table row, such as one made by a cast; the caller then
    // gets an empty view, not an error.
    return {};
}

// The variant whose name is exactly `text`, or none.
template <class E>
constexpr std::optional<E> from_name(std::string_view text) noexcept {
    // The comparison is case-sensitive: "Trojan" is found, "trojan" is not.
    for (const auto& entry : detail::EnumTable<E>::entries) {
        if (entry.name == text) return entry.value;
    }
    return std::nullopt;
}

// How a decoder names the type in its errors: "enum RuleType".
template <class E>
constexpr std::string_view type_name() noexcept {
    return detail::EnumTable<E>::type_name;
}

// Every variant name, in table order.
template <class E>
constexpr auto variant_names() noexcept {
    // A constexpr reference to the static table, so that its size can serve as the array extent on
    // the next line.
    constexpr auto& entries = detail::EnumTable<E>::entries;
    std::array<std::string_view, entries.size()> out{};
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].name;
    return out;
}

// The text form shown to people: "DomainSuffix", "ss", "builtin", "profile".
template <class E>
constexpr std::string_view display_text(E value) noexcept {
    for (const auto& entry : detail::EnumTable<E>::entries) {
        if (entry.value == value) return entry.display;
    }
    return {};
}

// Equality includes updated_at and proxy_count, so two reads of one profile differ once either has
// changed.
struct ProfileRecord {
    std::int64_t id = 0;
    std::string name;
    ProfileKind kind = ProfileKind::Config;
    std::optional<std::string> subscribe_url;
    std::string updated_at;
    std::int64_t proxy_count = 0;

    bool operator==(const ProfileRecord&) const = default;
};

struct ProxyRecord {
    std::int64_t id = 0;
    std::string name;
    ProxyProtocol protocol = ProxyProtocol::Direct;
    ProxyOrigin origin = ProxyOrigin::BuiltIn;
    // Empty for a proxy that belongs to no profile; being optional, it needs no reserved id to say
    // so.
    std::optional<std::int64_t> profile_id;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    bool operator==(const ProxyRecord&) const = default;
};

struct RulesetRecord {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> rule_subscribe_url;
    std::int64_t rule_count = 0;

    bool operator==(const RulesetRecord&) const = default;
};

// Carries the names next to the ids, so a reader can show the pair without a second lookup.
struct SelectionRecord {
    std::int64_t ruleset_id = 0;
    std::string ruleset_name;
    std::int64_t proxy_id = 0;
    std::string proxy_name;

    bool operator==(const SelectionRecord&) const = default;
};

struct CustomRuleRecord {
    std::int64_t id = 0;
    std::int64_t ruleset_id = 0;
    std::string ruleset_name;
    // The explicit default matters: zero-initialisation would give code 0, which is no RuleType.
    RuleType rule_type = RuleType::Domain;
    std::string rule;

    bool operator==(const CustomRuleRecord&) const = default;
};

struct NoProxyEntryRecord {
    std::int64_t id = 0;
    std::string value;

    bool operator==(const NoProxyEntryRecord&) const = default;
};

// The profile a command just imported.
struct ImportedProfile {
    std::int64_t id = 0;
    std::string name;

    bool operator==(const ImportedProfile&) const = default;
};

}  // namespace vpn_config
