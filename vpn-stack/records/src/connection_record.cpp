/*
 * Keeps the live counters and the closing state of one connection. Traffic enters through `on_tx`
 * and `on_rx`, which share `count`: it adds the bytes, stamps the activity times and now and then
 * recomputes the direction's rate. Counters and codes are relaxed atomics, so a reader may see
 * them from slightly different moments, while the error message and the connector's local address
 * sit behind their own mutexes. Closing stores the final state first and then tells the close
 * listener, which can drop records from its table.
 */
#include "vpn_stack/records/connection_record.hpp"

#include <limits>

namespace vpn_stack::connection_table {
namespace {

constexpr std::uint64_t kRateWindowMs = 200;
constexpr std::uint64_t kRateStaleAfterMs = 1000;
constexpr auto kRelaxed = std::memory_order_relaxed;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The stored rate is recomputed only when bytes are counted, so an idle connection would keep its
// last value; it reads as 0 once more than 1000 ms have passed since the last bytes, or if none
// ever came.
std::uint64_t fresh_rate(std::uint64_t bps, std::uint64_t last_at_ms, std::uint64_t now_ms) {
    return last_at_ms != 0 && saturating_sub(now_ms, last_at_ms) <= kRateStaleAfterMs ? bps : 0;
}

}  // namespace

ConnectionRecord::ConnectionRecord(ConnectionRecordInit init, std::uint64_t now_ms)
    : source_(init.source),
      target_socket_(init.target_socket),
      target_domain_(std::move(init.target_domain)),
      sniffed_target_domain_(std::move(init.sniffed_target_domain)),
      id_(init.id),
      snapshot_id_(init.snapshot_id),
      proxy_id_(init.proxy_id),
      rule_id_(init.rule_id),
      created_at_ms_(now_ms),
      target_port_(init.target_port),
      protocol_(init.protocol),
      endpoint_protocol_(init.endpoint_protocol),
      last_activity_at_ms_(now_ms) {}

void ConnectionRecord::count(DirectionCounters& counters, std::uint64_t bytes, std::uint64_t now_ms,
                             std::atomic<std::uint64_t>* first_at_ms) {
    const std::uint64_t total = counters.bytes.fetch_add(bytes, kRelaxed) + bytes;
    last_activity_at_ms_.store(now_ms, kRelaxed);
    counters.last_at_ms.store(now_ms, kRelaxed);
    if (first_at_ms != nullptr) {
        std::uint64_t never = 0;
        // Succeeds only while the field is still 0, so the time of the first bytes survives later
        // calls.
        first_at_ms->compare_exchange_strong(never, now_ms, kRelaxed);
    }

    // A rate is computed at most every 200 ms, over the bytes since the last computation.
    const std::uint64_t window_start = counters.window_start.load(kRelaxed);
    if (window_start != 0) {
        // Undoes the sentinel encoding of the window start. A clock that stepped back gives 0
        // elapsed, which ends the call below, so the division never sees 0.
        const std::uint64_t elapsed = saturating_sub(now_ms, window_start - 1);
        if (elapsed < kRateWindowMs) return;
        const std::uint64_t delta = saturating_sub(total, counters.window_bytes.load(kRelaxed));
        // Example: 50000 bytes over 250 ms give 50000 * 1000 / 250 = 200000 bytes per second.
        counters.bps.store(saturating_mul(delta, 1000) / elapsed, kRelaxed);
    }
    counters.window_start.store(encode_sentinel_time(now_ms), kRelaxed);
    counters.window_bytes.store(total, kRelaxed);
}

void ConnectionRecord::on_tx(std::uint64_t bytes, std::uint64_t now_ms) { count(tx_, bytes, now_ms, nullptr); }

void ConnectionRecord::on_rx(std::uint64_t bytes, std::uint64_t now_ms) {
    count(rx_, bytes, now_ms, &first_rx_at_ms_);
}

void ConnectionRecord::set_phase(std::uint64_t code) {
    phase_.store(code, kRelaxed);
    if (code == kPhaseConnected) connected_at_ms_.store(now_millis(), kRelaxed);
}

void ConnectionRecord::set_connector_local_addr(std::optional<SocketAddr> addr) {
    std::lock_guard lock(connector_local_addr_mutex_);
    connector_local_addr_ = addr;
}

void ConnectionRecord::mark_closed_with_source(std::uint64_t phase, std::uint32_t error_code,
                                               std::uint8_t error_source, std::optional<std::string> message,
                                               std::uint64_t now_ms) {
    phase_.store(phase, kRelaxed);
    // The exchange lets one caller alone see the change to closed, so a repeated close overwrites
    // the codes but does not notify the listener again.
    const bool first_close = lifecycle_.exchange(kLifecycleClosed, kRelaxed) != kLifecycleClosed;
    error_code_.store(error_code, kRelaxed);
    // Without an error there is nothing to attribute, whatever the caller passed.
    if (error_code == 0) {
        error_source = kErrorSourceNone;
        message.reset();
    }
    error_source_.store(error_source, kRelaxed);
    {
        std::lock_guard lock(error_message_mutex_);
        error_message_ = std::move(message);
    }
    closed_at_.store(encode_sentinel_time(now_ms), kRelaxed);
    last_activity_at_ms_.store(now_ms, kRelaxed);
    if (first_close) {
        // Must come after `closed_at_` is stored: the table leaves a record alone while that field
        // is 0. The listener is held weakly, so one that is already gone is skipped.
        if (const auto listener = close_listener_.lock()) {
            listener->on_record_closed(id_);
        }
    }
}

void ConnectionRecord::mark_closed(std::uint64_t phase, std::uint32_t error_code, std::uint64_t now_ms) {
    mark_closed_with_source(phase, error_code, kErrorSourceNone, std::nullopt, now_ms);
}

void ConnectionRecord::note_dns_resolved(std::uint64_t us) {
    std::uint64_t unset = 0;
    // Keeps the first wait reported; 0 means unset, so a wait of 0 us is stored as 1.
    dns_wait_us_.compare_exchange_strong(unset, us == 0 ? 1 : us, kRelaxed);
}

void ConnectionRecord::on_connected(std::optional<SocketAddr> local_addr) {
    set_connector_local_addr(local_addr);
    set_phase(kPhaseConnected);
}

void ConnectionRecord::on_dns_resolved(std::uint64_t us) { note_dns_resolved(us); }

std::uint64_t ConnectionRecord::tx_bps(std::uint64_t now_ms) const {
    return fresh_rate(load(tx_.bps), load(tx_.last_at_ms), now_ms);
}

std::uint64_t ConnectionRecord::rx_bps(std::uint64_t now_ms) const {
    return fresh_rate(load(rx_.bps), load(rx_.last_at_ms), now_ms);
}

std::uint64_t ConnectionRecord::closed_at_ms() const { return decode_sentinel_time(load(closed_at_)); }

std::optional<std::string> ConnectionRecord::error_message() const {
    std::lock_guard lock(error_message_mutex_);
    return error_message_;
}

std::optional<SocketAddr> ConnectionRecord::connector_local_addr() const {
    std::lock_guard lock(connector_local_addr_mutex_);
    return connector_local_addr_;
}

}  // namespace vpn_stack::connection_table
