#pragma once
// One relayed connection as the engine reports it. Written by its worker (phase, counters,
// close) and by the outbound connector (connect time, local address, DNS wait) while control
// operations read it from other threads: every field that changes after publication is a
// relaxed atomic or sits behind its own mutex, so all of it works on a shared reference.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vpn_stack/records/connection_clock.hpp"
#include "vpn_stack/records/connector_observer.hpp"

namespace vpn_stack::connection_table {

// Phase codes of a record; 4 is not used.
inline constexpr std::uint64_t kPhaseAccepted = 1;
inline constexpr std::uint64_t kPhaseRouteResolved = 2;
inline constexpr std::uint64_t kPhaseConnected = 3;
inline constexpr std::uint64_t kPhaseEnded = 5;
inline constexpr std::uint64_t kPhaseFailed = 6;
inline constexpr std::uint64_t kPhaseCancelled = 7;

inline constexpr std::uint64_t kLifecycleActive = 1;
inline constexpr std::uint64_t kLifecycleClosed = 2;

inline constexpr std::uint8_t kErrorSourceNone = 0;
inline constexpr std::uint8_t kErrorSourceLocal = 1;
inline constexpr std::uint8_t kErrorSourceRemote = 2;

// Connection id: slot in the low 32 bits, generation in the high 32 bits.
constexpr std::uint64_t make_connection_id(std::uint32_t slot, std::uint32_t generation) {
    return std::uint64_t{slot} | (std::uint64_t{generation} << 32);
}

// What the runner knows about a connection when it publishes it.
struct ConnectionRecordInit {
    SocketAddr source;
    std::optional<SocketAddr> target_socket;
    std::optional<std::string> target_domain;
    std::optional<std::string> sniffed_target_domain;
    std::uint64_t id = 0;
    std::uint64_t snapshot_id = 0;
    std::int64_t proxy_id = 0;
    std::int64_t rule_id = 0;
    std::optional<std::uint16_t> target_port;
    std::uint8_t protocol = 0;
    std::uint8_t endpoint_protocol = 0;
};

// Told once when a published record closes: the table keeps a bounded number of closed records.
class RecordCloseListener {
public:
    virtual void on_record_closed(std::uint64_t id) = 0;

protected:
    ~RecordCloseListener() = default;
};

class ConnectionRecord final : public ConnectorObserver {
public:
    ConnectionRecord(ConnectionRecordInit init, std::uint64_t now_ms = now_millis());

    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    // Counting of transferred bytes (tx: client towards target, rx: back to the client).
    void on_tx(std::uint64_t bytes, std::uint64_t now_ms);
    void on_rx(std::uint64_t bytes, std::uint64_t now_ms);

    void set_phase(std::uint64_t code);
    void set_connector_local_addr(std::optional<SocketAddr> addr);
    void mark_closed_with_source(std::uint64_t phase, std::uint32_t error_code, std::uint8_t error_source,
                                 std::optional<std::string> message, std::uint64_t now_ms);
    void mark_closed(std::uint64_t phase, std::uint32_t error_code, std::uint64_t now_ms);
    void note_dns_resolved(std::uint64_t us);

    // ConnectorObserver
    void on_connected(std::optional<SocketAddr> local_addr) override;
    void on_dns_resolved(std::uint64_t us) override;

    // Last computed rates, 0 once the direction has been idle for more than a second.
    std::uint64_t tx_bps(std::uint64_t now_ms = now_millis()) const;
    std::uint64_t rx_bps(std::uint64_t now_ms = now_millis()) const;
    // Rates as last computed, without the staleness rule.
    std::uint64_t stored_tx_bps() const { return load(tx_.bps); }
    std::uint64_t stored_rx_bps() const { return load(rx_.bps); }

    std::uint64_t closed_at_ms() const;
    std::optional<std::string> error_message() const;
    std::optional<SocketAddr> connector_local_addr() const;

    const SocketAddr& source() const { return source_; }
    const std::optional<SocketAddr>& target_socket() const { return target_socket_; }
    const std::optional<std::string>& target_domain() const { return target_domain_; }
    const std::optional<std::string>& sniffed_target_domain() const { return sniffed_target_domain_; }
    std::uint64_t id() const { return id_; }
    std::uint64_t snapshot_id() const { return snapshot_id_; }
    std::int64_t proxy_id() const { return proxy_id_; }
    std::int64_t rule_id() const { return rule_id_; }
    std::uint64_t created_at_ms() const { return created_at_ms_; }
    std::optional<std::uint16_t> target_port() const { return target_port_; }
    std::uint8_t protocol() const { return protocol_; }
    std::uint8_t endpoint_protocol() const { return endpoint_protocol_; }

    std::uint32_t error_code() const { return static_cast<std::uint32_t>(load(error_code_)); }
    std::uint64_t error_source_raw() const { return load(error_source_); }
    std::uint64_t lifecycle_raw() const { return load(lifecycle_); }
    std::uint64_t phase_raw() const { return load(phase_); }
    std::uint64_t dns_wait_us() const { return load(dns_wait_us_); }
    std::uint64_t last_activity_at_ms() const { return load(last_activity_at_ms_); }
    std::uint64_t last_tx_at_ms() const { return load(tx_.last_at_ms); }
    std::uint64_t last_rx_at_ms() const { return load(rx_.last_at_ms); }
    std::uint64_t first_rx_at_ms() const { return load(first_rx_at_ms_); }
    std::uint64_t connected_at_ms() const { return load(connected_at_ms_); }
    std::uint64_t tx_bytes() const { return load(tx_.bytes); }
    std::uint64_t rx_bytes() const { return load(rx_.bytes); }

private:
    friend class ConnectionTable;  // reads the encoded close time, sets the close listener

    // Counters of one direction; the window start is stored as time + 1 (0: no window yet).
    struct DirectionCounters {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> last_at_ms{0};
        std::atomic<std::uint64_t> window_start{0};
        std::atomic<std::uint64_t> window_bytes{0};
        std::atomic<std::uint64_t> bps{0};
    };

    static std::uint64_t load(const std::atomic<std::uint64_t>& value) {
        return value.load(std::memory_order_relaxed);
    }
    void count(DirectionCounters& counters, std::uint64_t bytes, std::uint64_t now_ms,
               std::atomic<std::uint64_t>* first_at_ms);

    const SocketAddr source_;
    const std::optional<SocketAddr> target_socket_;
    const std::optional<std::string> target_domain_;
    const std::optional<std::string> sniffed_target_domain_;
    const std::uint64_t id_;
    const std::uint64_t snapshot_id_;
    const std::int64_t proxy_id_;
    const std::int64_t rule_id_;
    const std::uint64_t created_at_ms_;
    const std::optional<std::uint16_t> target_port_;
    const std::uint8_t protocol_;
    const std::uint8_t endpoint_protocol_;

    mutable std::mutex connector_local_addr_mutex_;
    std::optional<SocketAddr> connector_local_addr_;
    mutable std::mutex error_message_mutex_;
    std::optional<std::string> error_message_;

    std::atomic<std::uint64_t> lifecycle_{kLifecycleActive};
    std::atomic<std::uint64_t> phase_{kPhaseAccepted};
    std::atomic<std::uint64_t> error_code_{0};
    std::atomic<std::uint64_t> error_source_{0};
    std::atomic<std::uint64_t> last_activity_at_ms_;
    std::atomic<std::uint64_t> closed_at_{0};
    std::atomic<std::uint64_t> connected_at_ms_{0};
    std::atomic<std::uint64_t> first_rx_at_ms_{0};
    std::atomic<std::uint64_t> dns_wait_us_{0};
    DirectionCounters tx_;
    DirectionCounters rx_;
    // Set once when the table publishes the record, before any other thread sees it.
    std::weak_ptr<RecordCloseListener> close_listener_;
};

}  // namespace vpn_stack::connection_table
