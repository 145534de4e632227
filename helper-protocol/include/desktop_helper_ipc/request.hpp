/*
 * Models one command from the desktop application as a value: HelperRequest wraps a variant with
 * one struct per command, and the struct's members are the command's arguments. Commands without
 * arguments are empty structs, and the JSON code tests that emptiness to decide whether there are
 * fields to read or write. An alternative's position in Command is its identity: command_name uses
 * it to index kCommandNames, and the JSON reader picks its field reader by the same number. Adding
 * or moving a command therefore means changing the variant, kCommandNames and the codec's
 * kVariantNames at the same position.
 */
#pragma once
// The command the desktop application sends, answered either in process by the
// configuration service or by the root helper. The variant order is the wire order of
// the command names (the order listed in "unknown variant" errors).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vpn_config/records/records.hpp"

namespace desktop_helper_ipc {

using vpn_config::RuleType;

struct HelperRequest {
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct ProtocolVersion {
        bool operator==(const ProtocolVersion&) const = default;
    };
    struct Snapshot {
        bool operator==(const Snapshot&) const = default;
    };
    struct ImportProfile {
        std::string name;
        std::string url;
        bool operator==(const ImportProfile&) const = default;
    };
    struct RefreshProfiles {
        bool operator==(const RefreshProfiles&) const = default;
    };
    struct RefreshRuleSets {
        bool operator==(const RefreshRuleSets&) const = default;
    };
    struct DeleteProfile {
        // The 0 is a placeholder until the reader fills it in. The member is not optional, so a
        // request without it is refused instead of acting on id 0.
        std::int64_t profile_id = 0;
        bool operator==(const DeleteProfile&) const = default;
    };
    struct AssignRulesetProxy {
        std::int64_t ruleset_id = 0;
        std::int64_t proxy_id = 0;
        bool operator==(const AssignRulesetProxy&) const = default;
    };
    struct AddRuleset {
        std::string name;
        bool operator==(const AddRuleset&) const = default;
    };
    struct ImportRuleset {
        std::string name;
        std::string url;
        bool operator==(const ImportRuleset&) const = default;
    };
    struct AddCustomRule {
        std::int64_t ruleset_id = 0;
        RuleType rule_type = RuleType::Domain;
        std::string rule;
        std::optional<std::int64_t> proxy_id;  // the rule set's new selection, when given
        bool operator==(const AddCustomRule&) const = default;
    };
    struct DeleteCustomRule {
        std::int64_t rule_id = 0;
        bool operator==(const DeleteCustomRule&) const = default;
    };
    struct SetNoProxyEntries {
        // An empty list is a legal value, while leaving the key out of an object is an error,
        // because the member is not optional.
        std::vector<std::string> values;
        bool operator==(const SetNoProxyEntries&) const = default;
    };
    struct TestProxyLatencies {
        bool operator==(const TestProxyLatencies&) const = default;
    };
    struct SetSystemProxy {
        bool enabled = false;
        bool operator==(const SetSystemProxy&) const = default;
    };
    struct StartTun {
        bool operator==(const StartTun&) const = default;
    };
    struct StopTun {
        bool operator==(const StopTun&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct NetworkChanged {
        bool operator==(const NetworkChanged&) const = default;
    };
    struct ReloadConfig {
        bool operator==(const ReloadConfig&) const = default;
    };
    struct TrafficStats {
        bool operator==(const TrafficStats&) const = default;
    };
    struct Connections {
        bool operator==(const Connections&) const = default;
    };
    struct FakeDnsCount {
        bool operator==(const FakeDnsCount&) const = default;
    };
    struct FakeDns {
        bool operator==(const FakeDns&) const = default;
    };
    struct DnsServers {
        bool operator==(const DnsServers&) const = default;
    };

    using Command = std::variant<Ping, ProtocolVersion, Snapshot, ImportProfile, RefreshProfiles,
                                 RefreshRuleSets, DeleteProfile, AssignRulesetProxy, AddRuleset,
                                 ImportRuleset, AddCustomRule, DeleteCustomRule, SetNoProxyEntries,
                                 TestProxyLatencies, SetSystemProxy, StartTun, StopTun, Status,
                                 NetworkChanged, ReloadConfig, TrafficStats, Connections,
                                 FakeDnsCount, FakeDns, DnsServers>;

    // A default-constructed request holds Ping, the first alternative.
    Command command;

    // Compares the alternative first and then its members, which is why each command struct needs
    // its own operator==, even the empty ones.
    bool operator==(const HelperRequest&) const = default;
};

// The wire names of the commands, in variant order: "ping", "protocol_version", ...
inline constexpr std::string_view kCommandNames[] = {
    "ping",          "protocol_version",   "snapshot",         "import_profile",
    "refresh_profiles", "refresh_rule_sets", "delete_profile", "assign_ruleset_proxy",
    "add_ruleset",   "import_ruleset",     "add_custom_rule",  "delete_custom_rule",
    "set_no_proxy_entries", "test_proxy_latencies", "set_system_proxy", "start_tun",
    "stop_tun",      "status",             "network_changed",  "reload_config",
    "traffic_stats", "connections",        "fake_dns_count",   "fake_dns",
    "dns_servers",
};
// Checks the count but not the order: two swapped names would still compile, and each command
// would then travel under the other's name.
static_assert(std::size(kCommandNames) == std::variant_size_v<HelperRequest::Command>);

// The request's "command" value.
inline std::string_view command_name(const HelperRequest& request) noexcept {
    // FakeDnsCount, for example, is alternative 22 and gives "fake_dns_count". The variant must
    // hold a value: one left valueless by an exception has an index outside the array.
    return kCommandNames[request.command.index()];
}

}  // namespace desktop_helper_ipc
