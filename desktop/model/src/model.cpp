/*
 * Builds the window's picture of the helper by sending requests through the `TunClient` in
 * sequence and turning the replies into model fields. A failed status ends a refresh early; other
 * failed requests leave their part at its default and the refresh goes on. `refresh_diagnostics`
 * runs a whole `refresh_ui_model` in its middle, because connection rows take their labels from
 * the snapshot's lists. Both refreshes skip the traffic requests unless TUN is running or the
 * system proxy is enabled. The remaining functions read the event log, or classify, filter and
 * normalise values handed to them.
 */
#include "desktop/model/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "desktop/json/file.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop {
namespace {

// The engine names a connection's stored rule by the rule's own id; its label is the rule set
// the rule belongs to. Each refresh reads the rule set of each distinct rule id once and labels
// those rows again; a failed read leaves them "Rule #{id}".
void label_rules_by_rule_set(const std::filesystem::path& config_dir, std::vector<ConnectionRow>& rows,
                             LabelContext& context) {
    // Stored rules have positive ids. Custom rules arrive negated and 0 stands for no rule, so
    // those rows keep the label that decoding gave them.
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        if (row.rule_id > 0) ids.push_back(row.rule_id);
    }
    if (ids.empty()) return;
    // `std::unique` drops only neighbouring duplicates, so the sort has to come first: 9, 4, 9
    // becomes 4, 9.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A failed open is turned into the same result type as a failed lookup, so one branch below
    // handles both.
    auto store = vpn_config::ConfigManager::open_read_only(config_dir);
    auto owners = store ? store->ruleset_ids_of_rules(ids)
                        : common::Result<std::map<std::int64_t, std::int64_t>>(std::unexpected(store.error()));
    if (!owners) {
        write_diagnose_line(fmt::format("rule lookup failed: {}", owners.error().what()));
        return;
    }
    // `rule_label` looks the owner up in `context`, so the map must be in place before the rows
    // are labelled again.
    context.ruleset_of_rule = std::move(*owners);
    for (auto& row : rows) {
        if (row.rule_id > 0) row.rule_label = rule_label(row.rule_id, context);
    }
}

}  // namespace

// The runtime part is filled even when the snapshot fails. The lists then stay empty with
// `snapshot_loaded` false, which lets a caller tell a failed read from an empty configuration.
UiModel refresh_ui_model(const DesktopServices& services) {
    UiModel model;
    auto snapshot = ui_request_checked(services.client, HelperRequest{HelperRequest::Snapshot{}});
    if (!snapshot) {
        model.snapshot_error = snapshot.error().what();
    } else {
        model.snapshot_loaded = true;
        // A list the reply omits becomes an empty one; `decltype` keeps the fallback the same type
        // as the field.
        model.profiles = snapshot->profiles.value_or(decltype(model.profiles){});
        model.rulesets = snapshot->rulesets.value_or(decltype(model.rulesets){});
        model.selections = snapshot->selections.value_or(decltype(model.selections){});
        model.proxies = snapshot->proxies.value_or(decltype(model.proxies){});
        model.custom_rules = snapshot->custom_rules.value_or(decltype(model.custom_rules){});
        model.no_proxy_entries = snapshot->no_proxy_entries.value_or(decltype(model.no_proxy_entries){});
    }
    return refresh_runtime_state(services, std::move(model));
}

UiModel refresh_runtime_state(const DesktopServices& services, UiModel model) {
    // Events and latency rows do not come from the helper, so they are refreshed before the status
    // request and survive its failure.
    model.external_events = read_external_events(services.config_dir);
    model.latency_results = services.latency_results ? services.latency_results->copy() : std::vector<LatencyRow>{};
    // The incoming model may carry values from an earlier refresh. Resetting them before the early
    // returns below keeps an old "TUN" or an old speed from outliving a failed status.
    model.has_status = model.http_proxy_running = model.system_proxy_enabled = model.tun_running = false;
    model.device_name.reset();
    model.run_mode = "IDLE";
    model.active_connections = model.fake_dns_count = model.tx_bps = model.rx_bps = 0;

    auto status = services.client->status();
    if (!status) return model;
    model.has_status = true;
    model.tun_running = status->running;
    model.http_proxy_running = status->http_proxy_running;
    model.system_proxy_enabled = status->system_proxy_enabled;
    model.device_name = status->device_name;
    // TUN wins when both are on. The HTTP proxy running alone still counts as "IDLE".
    model.run_mode = status->running ? "TUN" : status->system_proxy_enabled ? "PROXY" : "IDLE";
    if (!status->running && !status->system_proxy_enabled) return model;
    // A failed traffic reply leaves the three counters at the zeros set above and writes no
    // diagnose line here.
    if (auto bytes = services.client->traffic_stats()) {
        auto counters = decode_traffic_stats(*bytes);
        model.active_connections = counters.active_connections;
        model.tx_bps = counters.tx_bps;
        model.rx_bps = counters.rx_bps;
    }
    model.fake_dns_count = services.client->fake_dns_count().value_or(0);
    return model;
}

// This list has to match the fields that `refresh_runtime_state` resets: a runtime field added
// there but not here would keep its old value in `to`. `snapshot_loaded` belongs to the snapshot
// and is left alone.
void copy_runtime_state(const UiModel& from, UiModel& to) {
    to.external_events = from.external_events;
    to.latency_results = from.latency_results;
    to.device_name = from.device_name;
    to.run_mode = from.run_mode;
    to.active_connections = from.active_connections;
    to.fake_dns_count = from.fake_dns_count;
    to.tx_bps = from.tx_bps;
    to.rx_bps = from.rx_bps;
    to.has_status = from.has_status;
    to.http_proxy_running = from.http_proxy_running;
    to.system_proxy_enabled = from.system_proxy_enabled;
    to.tun_running = from.tun_running;
}

// Takes lines from the end of the text backwards and stops at six events, so older lines are not
// parsed. An unreadable file or invalid UTF-8 anywhere in it gives an empty list.
std::vector<std::string> read_external_events(const std::filesystem::path& config_dir) {
    auto text = json::read_file(config_dir / kExternalEventsFile);
    if (!text || !common::is_valid_utf8(*text)) return {};
    std::string_view rest = *text;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);  // no line after a final line feed
    std::vector<std::string> events;
    // An empty `rest` may still stand for one last empty line, so the end is tracked apart from
    // it: the loop finishes after the line that has no line feed before it.
    bool more = !text->empty();
    while (more && events.size() < 6) {
        auto start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (start == std::string_view::npos) {
            more = false;
        } else {
            rest = rest.substr(0, start);
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::trim_white_space(line);
        // The event is what follows the first space: "t4 event 4" gives "event 4". Lines without a
        // space are skipped and do not count towards the six.
        auto space = line.find(' ');
        if (line.empty() || space == std::string_view::npos) continue;
        events.emplace_back(common::trim_white_space(line.substr(space + 1)));
    }
    std::reverse(events.begin(), events.end());
    return events;
}

DiagnosticsModel refresh_diagnostics(const DesktopServices& services) {
    DiagnosticsModel model;
    auto status = services.client->status();
    if (!status || (!status->running && !status->system_proxy_enabled)) return model;

    if (auto bytes = services.client->traffic_stats()) {
        model.traffic = decode_traffic_stats(*bytes);
    } else {
        write_diagnose_line(fmt::format("traffic_stats helper call failed: {}", bytes.error().what()));
    }

    // This sends status and traffic requests of its own; only the four lists used for labels are
    // taken from the result.
    UiModel labels = refresh_ui_model(services);
    LabelContext context{std::move(labels.rulesets), std::move(labels.custom_rules), std::move(labels.proxies),
                         std::move(labels.selections)};

    if (auto bytes = services.client->connections()) {
        auto rows = decode_connections(*bytes, context, wall_clock_ms());
        label_rules_by_rule_set(services.config_dir, rows, context);
        model.connections = std::make_shared<const std::vector<ConnectionRow>>(std::move(rows));
    } else {
        write_diagnose_line(fmt::format("connections helper call failed: {}", bytes.error().what()));
    }

    if (auto bytes = services.client->fake_dns()) {
        // An empty payload is a valid answer without rows, so it is not decoded and the empty
        // default list stays.
        if (!bytes->empty()) model.fake_dns = std::make_shared<const std::vector<FakeDnsRow>>(decode_fake_dns(*bytes));
    } else {
        write_diagnose_line(fmt::format("fake_dns helper call failed: {}", bytes.error().what()));
    }

    model.fake_dns_count = services.client->fake_dns_count().value_or(0);
    model.dns_servers = std::make_shared<const std::vector<std::string>>(
        services.client->dns_servers().value_or(std::vector<std::string>{}));
    return model;
}

// An open connection (`lifecycle` 1) is stalled when its last send is newer than its last receive
// and at least 5000 ms old. Sent at 10000 and received at 9000, it is active at 14999 and stalled
// at 15000.
ConnectionStateClass connection_state_class(const ConnectionRow& row, std::uint64_t now_ms) {
    if (row.lifecycle == 1) {
        // The times are unsigned: without the clamp, a send stamped later than `now_ms` would wrap
        // to a huge elapsed time and read as stalled.
        std::uint64_t elapsed = now_ms < row.last_tx_at_ms ? 0 : now_ms - row.last_tx_at_ms;
        return row.last_tx_at_ms > row.last_rx_at_ms && elapsed >= 5000 ? ConnectionStateClass::Stalled
                                                                         : ConnectionStateClass::Active;
    }
    return row.tx_bytes != 0 || row.rx_bytes != 0 ? ConnectionStateClass::Closed : ConnectionStateClass::Failed;
}

bool connection_passes(const ConnectionRow& row, const ConnectionFilter& filter, std::uint64_t now_ms) {
    if (!filter.states.empty() && !filter.states.contains(connection_state_class(row, now_ms))) return false;
    if (!filter.rules.empty() && !filter.rules.contains(row.rule_label)) return false;
    if (!filter.exits.empty() && !filter.exits.contains(row.exit_label)) return false;
    return true;
}

// `position` moves past a row before the row is tested, so the next call resumes behind the one
// returned. Once it reaches the end, further calls return nothing.
std::optional<ConnectionRow> next_filtered_connection(const std::vector<ConnectionRow>& rows, std::size_t& position,
                                                      const ConnectionFilter& filter, std::uint64_t now_ms) {
    while (position < rows.size()) {
        const ConnectionRow& row = rows[position++];
        if (connection_passes(row, filter, now_ms)) return row;
    }
    return std::nullopt;
}

std::string normalise_rule_value(std::string_view text, RuleChipType chip) {
    std::string_view t = common::trim_white_space(text);
    auto without_www = [](std::string_view value) { return value.starts_with("www.") ? value.substr(4) : value; };
    switch (chip) {
        case RuleChipType::DomainSuffix:
            return std::string(without_www(t));
        case RuleChipType::Domain:
            return std::string(t);
        case RuleChipType::DomainKeyword: {
            std::string_view rest = without_www(t);
            auto dot = rest.rfind('.');
            if (dot == std::string_view::npos || dot == 0) return std::string(rest);
            return std::string(rest.substr(0, dot));
        }
        case RuleChipType::IpCidr:
            break;
    }
    // Text that already has a slash is kept. Otherwise a colon marks IPv6, so "fd00::1" gets
    // "/128" and other text gets "/32".
    if (t.find('/') != std::string_view::npos) return std::string(t);
    return t.find(':') != std::string_view::npos ? fmt::format("{}/128", t) : fmt::format("{}/32", t);
}

}  // namespace desktop
