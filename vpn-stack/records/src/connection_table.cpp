/*
 * Holds connection records in numbered slots and hands out ids that go stale when a slot is
 * reused. A slot goes from free to reserved in `reserve`, to published in `publish`, and back to
 * free through `release_unpublished`, the retention cleanup or eviction when too many records are
 * closed. Shards map slot numbers to slots and are locked just for lookup, copying and insertion;
 * a slot's own mutex guards its record. Exports and statistics work on shared pointers gathered
 * beforehand, so a record freed meanwhile stays readable.
 */
#include "vpn_stack/records/connection_table.hpp"

#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "connection_fatal.hpp"

namespace vpn_stack::connection_table {
namespace {

constexpr std::uint64_t kSlotFree = 0;
constexpr std::uint64_t kSlotReserved = 1;
constexpr std::uint64_t kSlotPublished = 2;
constexpr std::uint32_t kSlotIdLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kExportLimit = std::numeric_limits<std::uint32_t>::max();

// Generation in the high 32 bits, slot state in the low 32, so a single compare-exchange checks
// and changes both. Generation 3, published, is 0x0000000300000002.
constexpr std::uint64_t state_word(std::uint32_t generation, std::uint64_t slot_state) {
    return (std::uint64_t{generation} << 32) | slot_state;
}
constexpr std::uint32_t generation_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

std::uint64_t slot_state_of(std::uint64_t word) {
    const std::uint64_t state = word & 0xFFFFFFFFu;
    if (state > kSlotPublished) fatal_stop("invalid slot state");
    return state;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Returns where the text lies in the shared pool: with 11 bytes already there, a 5-byte text gets
// offset 11 and length 5. Both sizes are checked before the narrowing casts.
ExportedString append_text(std::string& pool, const std::optional<std::string>& text) {
    if (!text) return {};
    if (pool.size() > kExportLimit) fatal_stop("string export exceeds u32");
    if (text->size() > kExportLimit) fatal_stop("string export entry exceeds u32");
    const ExportedString at{static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(text->size())};
    pool += *text;
    return at;
}

}  // namespace

// A slot stays in its shard's map once created; freeing it only clears the record and changes the
// state word, so a `SlotRef` taken earlier remains usable.
struct Slot {
    explicit Slot(std::uint64_t word) : state(word) {}

    std::atomic<std::uint64_t> state;
    // Guards `record`, which is present exactly while the slot is published.
    std::mutex mutex;
    std::shared_ptr<ConnectionRecord> record;
};
using SlotRef = std::shared_ptr<Slot>;

// Owned by the table and reached by its records, as their close listener, through a weak pointer;
// a record that outlives the table therefore closes without touching it.
struct ConnectionTable::State final : RecordCloseListener {
    State(std::uint64_t retention, std::size_t limit) : retention_ms(retention), closed_limit(limit) {}

    static constexpr std::size_t kShards = 64;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::uint32_t, SlotRef> slots;
    };

    SlotRef find_slot(std::uint32_t slot) const {
        const Shard& shard = shards[slot % kShards];
        std::shared_lock lock(shard.mutex);
        const auto it = shard.slots.find(slot);
        return it == shard.slots.end() ? nullptr : it->second;
    }

    // Copies the references shard by shard, so no shard lock is held while a slot mutex is taken.
    // Slots added to an already visited shard are missed.
    std::vector<std::pair<std::uint32_t, SlotRef>> all_slots() const {
        std::vector<std::pair<std::uint32_t, SlotRef>> out;
        for (const Shard& shard : shards) {
            std::shared_lock lock(shard.mutex);
            out.insert(out.end(), shard.slots.begin(), shard.slots.end());
        }
        return out;
    }

    std::vector<std::shared_ptr<ConnectionRecord>> published_records() const {
        std::vector<std::shared_ptr<ConnectionRecord>> records;
        for (const auto& entry : all_slots()) {
            const SlotRef& slot = entry.second;
            if (slot_state_of(slot->state.load(std::memory_order_acquire)) != kSlotPublished) continue;
            // The state was read without the mutex and the slot may have been freed since, hence
            // the second check on `record`.
            std::lock_guard lock(slot->mutex);
            if (slot->record) records.push_back(slot->record);
        }
        return records;
    }

    std::optional<std::uint32_t> pop_free_slot() {
        std::lock_guard lock(free_slots_mutex);
        if (free_slots.empty()) return std::nullopt;
        const std::uint32_t slot = free_slots.front();
        free_slots.pop_front();
        return slot;
    }

    void push_free_slot(std::uint32_t slot) {
        std::lock_guard lock(free_slots_mutex);
        free_slots.push_back(slot);
    }

    // Frees a published slot whose record is closed and passes `expired`; anything else (a
    // stale id, a live record) stays as it is.
    template <typename Expired>
    void free_closed(std::uint32_t slot_id, const SlotRef& slot, std::optional<std::uint32_t> generation,
                     Expired&& expired) {
        std::shared_ptr<ConnectionRecord> dropped;  // freed after the slot's mutex is released
        {
            std::lock_guard lock(slot->mutex);
            const std::uint64_t word = slot->state.load(std::memory_order_acquire);
            if (slot_state_of(word) != kSlotPublished || !slot->record) return;
            // An id from the closed queue names one generation; if the slot has been reused since,
            // the newer record must not be freed by it. The cleanup passes no generation and
            // judges whatever record is there.
            if (generation && generation_of(word) != *generation) return;
            const std::uint64_t closed_at = slot->record->closed_at_.load(std::memory_order_relaxed);
            // 0 means still open; otherwise the stored time is one too high, see
            // `encode_sentinel_time`.
            if (closed_at == 0 || !expired(closed_at - 1)) return;
            dropped = std::move(slot->record);
            slot->record.reset();
            slot->state.store(state_word(next_generation(generation_of(word)), kSlotFree), std::memory_order_release);
        }
        // Queued only after the state says free, because `reserve` discards a popped id whose slot
        // is not free.
        push_free_slot(slot_id);
    }

    // Past the bound, the oldest closed records leave the table at once. Ids of records the
    // cleaner already freed are stale here and are dropped without effect; the queue never
    // holds more than the bound, so neither can the table.
    void on_record_closed(std::uint64_t id) override {
        // Ids are collected under `closed_mutex` and freed after it is released, so the queue is
        // not blocked while slots are locked. With a limit of 2, the third close evicts the first
        // id; with a limit of 0 a record leaves as soon as it closes.
        std::vector<std::uint64_t> evicted;
        {
            std::lock_guard lock(closed_mutex);
            closed.push_back(id);
            while (closed.size() > closed_limit) {
                evicted.push_back(closed.front());
                closed.pop_front();
            }
        }
        for (const std::uint64_t old : evicted) {
            const auto slot_id = static_cast<std::uint32_t>(old);
            if (const SlotRef slot = find_slot(slot_id)) {
                free_closed(slot_id, slot, static_cast<std::uint32_t>(old >> 32), [](std::uint64_t) { return true; });
            }
        }
    }

    std::array<Shard, kShards> shards;
    std::mutex free_slots_mutex;
    std::deque<std::uint32_t> free_slots;
    std::atomic<std::uint32_t> next_slot{0};
    const std::uint64_t retention_ms;
    const std::size_t closed_limit;
    // Ids of closed records in the order they closed.
    std::mutex closed_mutex;
    std::deque<std::uint64_t> closed;
};

ConnectionTable::ConnectionTable(std::uint64_t retention_ms, std::size_t closed_limit)
    : state_(std::make_shared<State>(retention_ms, closed_limit)) {}

std::uint64_t ConnectionTable::retention_ms() const { return state_->retention_ms; }
std::size_t ConnectionTable::closed_limit() const { return state_->closed_limit; }

// Takes a slot for a record that does not exist yet; the caller then either publishes under the
// returned pair or gives it back with `release_unpublished`. Freed slots are used before new
// numbers.
std::pair<std::uint32_t, std::uint32_t> ConnectionTable::reserve() {
    while (const auto id = state_->pop_free_slot()) {
        const SlotRef slot = state_->find_slot(*id);
        if (!slot) continue;
        std::uint64_t word = slot->state.load(std::memory_order_acquire);
        // A slot that is no longer free was taken by someone else: drop the id and pop again.
        while (slot_state_of(word) == kSlotFree) {
            const std::uint32_t generation = next_generation(generation_of(word));
            // The weak form may fail without a real change; on failure `word` holds the current
            // value, and the loop condition judges it afresh.
            if (slot->state.compare_exchange_weak(word, state_word(generation, kSlotReserved),
                                                  std::memory_order_acq_rel)) {
                return {*id, generation};
            }
        }
    }

    std::uint32_t id = state_->next_slot.load(std::memory_order_relaxed);
    // A compare-exchange instead of a plain increment, so that the limit is checked before the
    // counter moves and it cannot wrap round to numbers in use.
    do {
        if (id == kSlotIdLimit) fatal_stop("connection table exhausted u32 slot ids");
    } while (!state_->next_slot.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));

    State::Shard& shard = state_->shards[id % State::kShards];
    std::unique_lock lock(shard.mutex);
    const bool inserted = shard.slots.emplace(id, std::make_shared<Slot>(state_word(1, kSlotReserved))).second;
    if (!inserted) fatal_stop("fresh slot index must not collide");
    return {id, 1};
}

// Turns a reservation into a visible record and takes over its ownership. A mismatch of id,
// generation or state means broken bookkeeping, so it stops the process rather than returning an
// error.
std::shared_ptr<ConnectionRecord> ConnectionTable::publish(std::uint32_t slot_id, std::uint32_t generation,
                                                           std::unique_ptr<ConnectionRecord> record) {
    if (!record || record->id() != make_connection_id(slot_id, generation)) {
        fatal_stop("published record id must equal its slot and generation");
    }
    const SlotRef slot = state_->find_slot(slot_id);
    if (!slot) fatal_stop("reserved slot must exist");

    // Set before the record becomes reachable through the slot, so that its close is reported to
    // this table.
    record->close_listener_ = state_;
    std::shared_ptr<ConnectionRecord> shared = std::move(record);
    std::lock_guard lock(slot->mutex);
    if (slot->state.load(std::memory_order_acquire) != state_word(generation, kSlotReserved)) {
        fatal_stop("published slot must be reserved under the same generation");
    }
    if (slot->record) fatal_stop("published slot must not hold a record");
    slot->record = shared;
    // Stored last and still under the mutex, so whoever sees the slot as published and then takes
    // the mutex finds the record, unless it has been freed since.
    slot->state.store(state_word(generation, kSlotPublished), std::memory_order_release);
    return shared;
}

// Gives back a reservation that was not used. A published slot, or a generation that is no longer
// the reserved one, is left as it is, so a second call does not queue the slot twice.
void ConnectionTable::release_unpublished(std::uint32_t slot_id, std::uint32_t generation) {
    const SlotRef slot = state_->find_slot(slot_id);
    if (!slot) return;
    bool freed = false;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->record) return;
        std::uint64_t expected = state_word(generation, kSlotReserved);
        freed = slot->state.compare_exchange_strong(expected, state_word(next_generation(generation), kSlotFree),
                                                    std::memory_order_acq_rel);
    }
    if (freed) state_->push_free_slot(slot_id);
}

void ConnectionTable::cleanup_expired(std::uint64_t now_ms) {
    const std::uint64_t retention = state_->retention_ms;
    // Records closed exactly the retention period ago stay.
    const auto expired = [&](std::uint64_t closed_at_ms) {
        // A close time ahead of `now_ms` counts as age 0. With a retention of 5000, a record
        // closed at 10000 stays at 15000 and goes at 15001.
        return (now_ms > closed_at_ms ? now_ms - closed_at_ms : 0) > retention;
    };
    for (const auto& [slot_id, slot] : state_->all_slots()) {
        if (slot_state_of(slot->state.load(std::memory_order_acquire)) != kSlotPublished) continue;
        state_->free_closed(slot_id, slot, std::nullopt, expired);
    }
}

// Reads each record field by field while its connection may still be running, so the values in a
// row can come from slightly different moments.
ConnectionExport ConnectionTable::export_connections() const {
    ConnectionExport out;
    const auto records = state_->published_records();
    out.records.reserve(records.size());
    for (const auto& record : records) {
        ExportedConnection& e = out.records.emplace_back();
        e.target_domain = append_text(out.strings, record->target_domain());
        e.sniffed_target_domain = append_text(out.strings, record->sniffed_target_domain());
        e.error_message = append_text(out.strings, record->error_message());
        e.source = record->source();
        e.connector_local_addr = record->connector_local_addr();
        e.target_socket = record->target_socket();
        e.id = record->id();
        e.snapshot_id = record->snapshot_id();
        e.created_at_ms = record->created_at_ms();
        e.last_activity_at_ms = record->last_activity_at_ms();
        e.last_tx_at_ms = record->last_tx_at_ms();
        e.last_rx_at_ms = record->last_rx_at_ms();
        e.closed_at_ms = record->closed_at_ms();
        e.tx_bytes = record->tx_bytes();
        e.rx_bytes = record->rx_bytes();
        e.tx_bps = record->stored_tx_bps();
        e.rx_bps = record->stored_rx_bps();
        e.proxy_id = record->proxy_id();
        e.rule_id = record->rule_id();
        e.connected_at_ms = record->connected_at_ms();
        e.first_rx_at_ms = record->first_rx_at_ms();
        e.dns_wait_us = record->dns_wait_us();
        e.error_code = record->error_code();
        e.target_port = record->target_port();
        e.protocol = record->protocol();
        e.endpoint_protocol = record->endpoint_protocol();
        e.lifecycle = static_cast<std::uint8_t>(record->lifecycle_raw());
        e.phase = static_cast<std::uint8_t>(record->phase_raw());
        e.error_source = static_cast<std::uint8_t>(record->error_source_raw());
    }
    return out;
}

ConnectionTrafficStats ConnectionTable::traffic_stats(std::uint64_t now_ms) const {
    ConnectionTrafficStats stats;
    for (const auto& record : state_->published_records()) {
        // Closed records stay in the table for a while but are left out here, so the totals drop
        // when a connection closes.
        if (record->lifecycle_raw() != kLifecycleActive) continue;
        stats.active_connections = saturating_add(stats.active_connections, 1);
        stats.tx_bytes = saturating_add(stats.tx_bytes, record->tx_bytes());
        stats.rx_bytes = saturating_add(stats.rx_bytes, record->rx_bytes());
        stats.tx_bps = saturating_add(stats.tx_bps, record->tx_bps(now_ms));
        stats.rx_bps = saturating_add(stats.rx_bps, record->rx_bps(now_ms));
    }
    return stats;
}

}  // namespace vpn_stack::connection_table
