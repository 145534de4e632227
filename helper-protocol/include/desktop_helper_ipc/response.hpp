#pragma once
// The reply to every command. "ok" and "message" are always present; every other item is
// truly optional: absent is distinct from an empty list or an empty byte vector.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vpn_config/records/records.hpp"

namespace desktop_helper_ipc {

using vpn_config::CustomRuleRecord;
using vpn_config::ImportedProfile;
using vpn_config::NoProxyEntryRecord;
using vpn_config::ProfileKind;
using vpn_config::ProfileRecord;
using vpn_config::ProxyOrigin;
using vpn_config::ProxyProtocol;
using vpn_config::ProxyRecord;
using vpn_config::RulesetRecord;
using vpn_config::SelectionRecord;

// The version the helper reports for "protocol_version".
inline constexpr std::uint32_t kProtocolVersion = 2;

// One diagnostics message (Cap'n Proto stream framing), carried as base64 in JSON.
using MessageBytes = std::vector<std::uint8_t>;

struct HelperStatus {
    bool running = false;
    bool http_proxy_running = false;
    bool system_proxy_enabled = false;
    std::optional<std::string> device_name;  // the TUN device, when there is one

    bool operator==(const HelperStatus&) const = default;
};

struct HelperResponse {
    bool ok = false;
    std::string message;
    std::optional<std::uint32_t> protocol_version;
    std::optional<HelperStatus> status;
    std::optional<MessageBytes> traffic_stats;    // a TrafficStats message
    std::optional<MessageBytes> connections;      // a ConnectionList message
    std::optional<std::uint64_t> fake_dns_count;
    std::optional<MessageBytes> fake_dns;         // a FakeDnsList message
    std::optional<std::vector<std::string>> dns_servers;
    std::optional<std::vector<ProfileRecord>> profiles;
    std::optional<std::vector<RulesetRecord>> rulesets;
    std::optional<std::vector<SelectionRecord>> selections;
    std::optional<std::vector<ProxyRecord>> proxies;
    std::optional<std::vector<CustomRuleRecord>> custom_rules;
    std::optional<std::vector<NoProxyEntryRecord>> no_proxy_entries;
    std::optional<MessageBytes> proxy_latencies;  // a UrlTestList message
    std::optional<ImportedProfile> imported_profile;
    std::optional<std::uint64_t> refreshed_count;
    std::optional<std::int64_t> rule_id;

    // The base of every reply: "ok" and "message", nothing else.
    static HelperResponse success(std::string message);
    static HelperResponse failure(std::string message);

    // Each builder replaces one item, marks it present and hands the reply back.
    [[nodiscard]] HelperResponse with_status(HelperStatus value) &&;
    [[nodiscard]] HelperResponse with_fake_dns(MessageBytes value) &&;
    [[nodiscard]] HelperResponse with_snapshot(std::vector<ProfileRecord> profiles_value,
                                               std::vector<RulesetRecord> rulesets_value,
                                               std::vector<SelectionRecord> selections_value,
                                               std::vector<ProxyRecord> proxies_value,
                                               std::vector<CustomRuleRecord> custom_rules_value,
                                               std::vector<NoProxyEntryRecord> no_proxy_entries_value) &&;
    [[nodiscard]] HelperResponse with_connections(MessageBytes value) &&;
    [[nodiscard]] HelperResponse with_dns_servers(std::vector<std::string> value) &&;
    [[nodiscard]] HelperResponse with_traffic_stats(MessageBytes value) &&;
    [[nodiscard]] HelperResponse with_proxy_latencies(MessageBytes value) &&;
    [[nodiscard]] HelperResponse with_imported_profile(ImportedProfile value) &&;

    bool operator==(const HelperResponse&) const = default;
};

}  // namespace desktop_helper_ipc
