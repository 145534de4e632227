#pragma once
// The engine's connection records by slot id. Ids are handed out before a connection is
// routed, the runner publishes the finished record, closed records stay visible for the
// retention period and are then freed; past a bound on their number, the oldest closed
// records go first, so memory does not grow with the connection rate. No table-wide lock is
// taken: the slot map is sharded, each slot has a state word changed by compare-and-swap or
// under its own mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vpn_stack/records/connection_record.hpp"

namespace vpn_stack::connection_table {

// next(g) = g + 1, except next(0) = 1 and next(4294967295) = 1: a generation is never 0.
constexpr std::uint32_t next_generation(std::uint32_t generation) {
    return generation == 0 || generation == 0xFFFFFFFFu ? 1 : generation + 1;
}

// A text in the export's string pool; an absent text is (0, 0).
struct ExportedString {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const ExportedString&) const = default;
};

// A flat copy of one published record.
struct ExportedConnection {
    SocketAddr source;
    std::optional<SocketAddr> connector_local_addr;
    std::optional<SocketAddr> target_socket;
    std::uint64_t id = 0;
    std::uint64_t snapshot_id = 0;
    std::uint64_t created_at_ms = 0;
    std::uint64_t last_activity_at_ms = 0;
    std::uint64_t last_tx_at_ms = 0;
    std::uint64_t last_rx_at_ms = 0;
    std::uint64_t closed_at_ms = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    std::int64_t proxy_id = 0;
    std::int64_t rule_id = 0;
    std::uint64_t connected_at_ms = 0;
    std::uint64_t first_rx_at_ms = 0;
    std::uint64_t dns_wait_us = 0;
    std::uint32_t error_code = 0;
    ExportedString target_domain;
    ExportedString sniffed_target_domain;
    ExportedString error_message;
    std::optional<std::uint16_t> target_port;
    std::uint8_t protocol = 0;
    std::uint8_t endpoint_protocol = 0;
    std::uint8_t lifecycle = 0;
    std::uint8_t phase = 0;
    std::uint8_t error_source = 0;
};

struct ConnectionExport {
    std::vector<ExportedConnection> records;
    // Every text of every record back to back, UTF-8, without separators.
    std::string strings;

    std::string_view text(const ExportedString& s) const {
        return std::string_view(strings).substr(s.offset, s.length);
    }
};

// Totals over the connections that are open now.
struct ConnectionTrafficStats {
    std::uint64_t active_connections = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    bool operator==(const ConnectionTrafficStats&) const = default;
};

class ConnectionTable {
public:
    // Closed records kept at most, whatever their age, unless the caller says otherwise.
    static constexpr std::size_t kDefaultClosedLimit = 4096;

    explicit ConnectionTable(std::uint64_t retention_ms, std::size_t closed_limit = kDefaultClosedLimit);

    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // (slot, generation) of a new connection id.
    std::pair<std::uint32_t, std::uint32_t> reserve();
    // Stores the record of a reserved id; returns the caller's own reference to it.
    std::shared_ptr<ConnectionRecord> publish(std::uint32_t slot, std::uint32_t generation,
                                              std::unique_ptr<ConnectionRecord> record);
    // Frees a reserved id whose connection died before it was published; stale pairs are ignored.
    void release_unpublished(std::uint32_t slot, std::uint32_t generation);
    // Frees the records closed more than the retention period before `now_ms`.
    void cleanup_expired(std::uint64_t now_ms);

    ConnectionExport export_connections() const;
    ConnectionTrafficStats traffic_stats(std::uint64_t now_ms = now_millis()) const;

    std::uint64_t retention_ms() const;
    std::size_t closed_limit() const;

private:
    // Everything the table holds. Records reach it through a weak reference when they close,
    // so a record that outlives its table (a runner still finishing) tells nobody.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vpn_stack::connection_table
