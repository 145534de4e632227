#pragma once
// What the window knows: the configuration snapshot with the helper's runtime state
// (`UiModel`) and the live diagnostics (`DiagnosticsModel`), the operations that refresh them
// through the `TunClient`, and the small pure helpers the views use.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/diagnostics/diagnostics.hpp"
#include "desktop/model/services.hpp"

namespace desktop {

struct UiModel {
    std::vector<vpn_config::ProfileRecord> profiles;
    std::vector<vpn_config::RulesetRecord> rulesets;
    std::vector<vpn_config::SelectionRecord> selections;
    std::vector<vpn_config::ProxyRecord> proxies;
    std::vector<LatencyRow> latency_results;
    std::vector<vpn_config::CustomRuleRecord> custom_rules;
    std::vector<vpn_config::NoProxyEntryRecord> no_proxy_entries;
    std::vector<std::string> external_events;  // oldest first, at most 6
    std::optional<std::string> device_name;
    std::optional<std::string> snapshot_error;
    std::string run_mode = "IDLE";  // "IDLE", "TUN" or "PROXY"
    std::uint64_t active_connections = 0;
    std::uint64_t fake_dns_count = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    bool has_status = false;
    // The lists above come from a snapshot the store answered.
    bool snapshot_loaded = false;
    bool http_proxy_running = false;
    bool system_proxy_enabled = false;
    bool tun_running = false;

    bool operator==(const UiModel&) const = default;
};

struct DiagnosticsModel {
    std::optional<TrafficCounters> traffic;
    std::shared_ptr<const std::vector<ConnectionRow>> connections = std::make_shared<std::vector<ConnectionRow>>();
    std::shared_ptr<const std::vector<FakeDnsRow>> fake_dns = std::make_shared<std::vector<FakeDnsRow>>();
    std::shared_ptr<const std::vector<std::string>> dns_servers = std::make_shared<std::vector<std::string>>();
    std::uint64_t fake_dns_count = 0;
};

// The snapshot, then the runtime state; failures are recorded in the model.
UiModel refresh_ui_model(const DesktopServices& services);
// Every runtime field replaced; the snapshot lists and `snapshot_error` pass through.
UiModel refresh_runtime_state(const DesktopServices& services, UiModel model);
// The runtime fields of `from` (those `refresh_runtime_state` replaces) written over `to`;
// its snapshot lists and `snapshot_error` stay.
void copy_runtime_state(const UiModel& from, UiModel& to);
// The last six event texts of "vpn-stack-external-events.log", oldest first.
std::vector<std::string> read_external_events(const std::filesystem::path& config_dir);

inline constexpr std::string_view kExternalEventsFile = "vpn-stack-external-events.log";

// Status, traffic, the model's labels, connections, fake DNS, its count and the DNS servers.
DiagnosticsModel refresh_diagnostics(const DesktopServices& services);

enum class ConnectionStateClass { Active = 0, Stalled = 1, Closed = 2, Failed = 3 };

ConnectionStateClass connection_state_class(const ConnectionRow& row, std::uint64_t now_ms);

struct ConnectionFilter {
    std::set<ConnectionStateClass> states;
    std::set<std::string> rules;
    std::set<std::string> exits;
    bool operator==(const ConnectionFilter&) const = default;
};

// Whether `row` passes the filter: each group with a selected value must hold the row's.
bool connection_passes(const ConnectionRow& row, const ConnectionFilter& filter, std::uint64_t now_ms);

// The next row at or after `position` that passes the filter; `position` ends after it.
std::optional<ConnectionRow> next_filtered_connection(const std::vector<ConnectionRow>& rows, std::size_t& position,
                                                      const ConnectionFilter& filter, std::uint64_t now_ms);

enum class RuleChipType { DomainSuffix = 0, Domain = 1, DomainKeyword = 2, IpCidr = 3 };

std::string normalise_rule_value(std::string_view text, RuleChipType chip);

}  // namespace desktop
