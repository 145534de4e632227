#pragma once
// The compiled, immutable rule set of database routing and the snapshot that carries it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/endpoints/endpoint.hpp"
#include "vpn_stack/routing/geoip_database.hpp"

namespace vpn_stack::load_balance {

// One rule of a list: its id (negative for custom rules) and its pattern.
struct RuleEntry {
    std::int64_t rule_id = 0;
    std::string pattern;

    bool operator==(const RuleEntry&) const = default;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Text -> rule id, looked up without copying the key.
using RuleIdByText = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

// Pattern -> id of the first entry with that pattern in list order, for the rule kinds whose
// match is a whole-text comparison (exact domains, domain suffixes).
RuleIdByText index_first_ids(const std::vector<RuleEntry>& rules);

// Pattern -> (position in its list, rule id) of the first entry with that pattern.
using FirstEntryByText =
    std::unordered_map<std::string, std::pair<std::size_t, std::int64_t>, TextHash, std::equal_to<>>;

// Keyword patterns of one length.
struct KeywordGroup {
    std::size_t length = 0;
    FirstEntryByText first;
};

// Process-name patterns split by kind: plain ones are compared whole, wildcard ones globbed.
struct ProcessNameIndex {
    FirstEntryByText plain;
    // Positions of the wildcard patterns in the list, ascending.
    std::vector<std::size_t> wildcard_positions;
};

struct Navigator {
    // Each list is sorted by pattern length in bytes, longest first; among equal lengths the
    // rules table's entries come before the custom ones. The first hit in list order wins.
    // Patterns are in ASCII lower case; matching folds its targets the same way.
    std::vector<RuleEntry> suffix_rules;
    std::vector<RuleEntry> exact_rules;
    std::vector<RuleEntry> keyword_rules;
    std::vector<RuleEntry> process_name_rules;
    // Distinct databases, each loaded once and asked in this order.
    std::vector<std::shared_ptr<const GeoIpDatabase>> geoip_readers;
    RuleIdByText geoip_rule_by_country;
    std::optional<std::int32_t> default_proxy;
    std::optional<std::int32_t> final_proxy;
    std::unordered_map<std::int64_t, std::int32_t> proxy_by_rule;
    std::unordered_map<std::int32_t, net::ProxyEndpoint> proxies;

    // Lookup indexes over the domain lists; `index_patterns` builds them once the lists are
    // final. Keyword groups are ordered like their list: longest patterns first.
    RuleIdByText exact_index;
    RuleIdByText suffix_index;
    std::vector<KeywordGroup> keyword_index;
    ProcessNameIndex process_name_index;

    void index_patterns();
};

// The unit the routing runtime swaps: compiled rules or one fixed upstream, never modified
// once built.
struct RoutingSnapshot {
    std::variant<Navigator, net::ProxyEndpoint> routes;
    // 1 for the snapshot made at engine start, then one more per successful reload.
    std::uint64_t generation = 1;

    const Navigator* navigator() const noexcept { return std::get_if<Navigator>(&routes); }
    const net::ProxyEndpoint* fixed_endpoint() const noexcept { return std::get_if<net::ProxyEndpoint>(&routes); }
};

}  // namespace vpn_stack::load_balance
