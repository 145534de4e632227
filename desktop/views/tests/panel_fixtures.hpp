#pragma once
// Connection rows and diagnostics models for the side panel's tests and benchmark.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/model/model.hpp"

namespace desktop::views::testing {

// The clock reading the panel tests render at (milliseconds since the epoch).
inline constexpr std::uint64_t kNow = 1'800'000'000'000;

// An open connection created at `created_ms` that moved a few bytes both ways.
inline ConnectionRow open_row(std::uint64_t id, std::string target, std::uint64_t created_ms) {
    ConnectionRow row;
    row.connection_id = id;
    row.target = std::move(target);
    row.rule_label = "Proxy";
    row.exit_label = "hk-01";
    row.time_text = "3s ago";
    row.created_at_ms = created_ms;
    row.lifecycle = 1;
    row.protocol = 1;
    row.phase = 3;
    row.tx_bytes = 100;
    row.rx_bytes = 200;
    row.last_tx_at_ms = created_ms;
    row.last_rx_at_ms = created_ms;
    return row;
}

inline DiagnosticsModel diagnostics_with(std::vector<ConnectionRow> rows, bool with_traffic = true) {
    DiagnosticsModel model;
    if (with_traffic) {
        model.traffic = TrafficCounters{.active_connections = 7, .tx_bytes = 1536, .rx_bytes = 3 * 1048576};
    }
    model.connections = std::make_shared<const std::vector<ConnectionRow>>(std::move(rows));
    return model;
}

}  // namespace desktop::views::testing
