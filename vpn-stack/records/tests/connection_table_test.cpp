/*
 * Checks how connection records are numbered, stored, aged out, measured and exported. A caller
 * reserves a slot and generation, builds a record whose id packs the same pair, and publishes it;
 * the shared pointer it gets back then reports traffic and the close, while the table reads the
 * same record for its export and its totals. An unpublished reservation can be given back instead,
 * and both ways of freeing a slot move its generation on. Record times are mostly passed in as
 * arguments, so window and retention limits are tested to the millisecond without sleeping. The
 * last test covers misuse that must stop the process.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "vpn_stack/records/connection_table.hpp"
#include "socket_addr_text.hpp"

namespace vpn_stack::connection_table {
namespace {

using testing::socket_addr;

// Milliseconds, the same unit as T, so the two can be added directly.
constexpr std::uint64_t kRetention = 300000;
constexpr std::uint64_t T = 1'700'000'000'000;

// Builds a record that belongs to no table yet. Tests that publish it must pass the pair they got
// from reserve, because publish compares the record's id with the slot and generation; tests of
// the record alone can use a made-up pair such as {0, 1}.
std::unique_ptr<ConnectionRecord> make_record(std::pair<std::uint32_t, std::uint32_t> id,
                                              std::uint64_t now_ms = T) {
    ConnectionRecordInit init;
    init.source = socket_addr("198.18.0.1:50000");
    init.target_socket = socket_addr("192.0.2.10:443");
    init.id = make_connection_id(id.first, id.second);
    init.target_port = 443;
    init.protocol = 1;
    return std::make_unique<ConnectionRecord>(std::move(init), now_ms);
}

// The generation runs from 1 to 4294967295 and then wraps to 1, so 0 is never the result of an
// advance.
TEST(ConnectionIdTest, GenerationAdvanceNeverYieldsZero) {
    struct Case {
        std::uint32_t from, to;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{4294967294u, 4294967295u}, Case{4294967295u, 1}}) {
        EXPECT_EQ(next_generation(c.from), c.to) << c.from;
    }
    // A slot freed at 4294967295 is free at generation 1 and reserved again at 2.
    EXPECT_EQ(next_generation(next_generation(4294967295u)), 2u);
    // The slot sits in the low 32 bits and the generation in the high 32: slot 7 at generation 3
    // gives 3 * 4294967296 + 7 = 12884901895.
    EXPECT_EQ(make_connection_id(7, 3), 7u + (3ull << 32));
}

TEST(ConnectionTableTest, FreshSlotsCountUpFromZeroWithGenerationOne) {
    ConnectionTable table(kRetention);
    EXPECT_EQ(table.reserve(), std::make_pair(0u, 1u));
    EXPECT_EQ(table.reserve(), std::make_pair(1u, 1u));
}

// Releasing advances the generation from 1 to 2 and reserving again advances it to 3. The old pair
// (0, 1) therefore matches neither the free slot nor its next use.
TEST(ConnectionTableTest, ReleasedSlotIsReusedTwoGenerationsLater) {
    ConnectionTable table(kRetention);
    const auto first = table.reserve();
    table.release_unpublished(first.first, first.second);
    EXPECT_EQ(table.reserve(), std::make_pair(0u, 3u));
}

TEST(ConnectionTableTest, FreedSlotsAreReusedInFifoOrder) {
    ConnectionTable table(kRetention);
    const auto a = table.reserve();
    const auto b = table.reserve();
    // Slot 1 is released before slot 0, so it is handed out first. Once both are taken again the
    // free queue is empty, and the third reservation opens slot 2 at generation 1.
    table.release_unpublished(b.first, b.second);
    table.release_unpublished(a.first, a.second);
    EXPECT_EQ(table.reserve(), std::make_pair(1u, 3u));
    EXPECT_EQ(table.reserve(), std::make_pair(0u, 3u));
    EXPECT_EQ(table.reserve(), std::make_pair(2u, 1u));
}

// A release takes effect only if its pair names a reservation that is current and not yet
// published. Anything else must be ignored, or a late release could free a slot that is in use.
TEST(ConnectionTableTest, StaleReleasesChangeNothing) {
    struct Case {
        const char* name;
        bool publish_first;
        std::uint32_t generation_offset;
        std::uint32_t slot_offset;
    };
    const Case cases[] = {
        {"old generation", false, 2, 0},
        {"after publish", true, 0, 0},
        {"unknown slot", false, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTable table(kRetention);
        const auto id = table.reserve();
        if (c.publish_first) table.publish(id.first, id.second, make_record(id));
        // The offsets are applied to the pair (0, 1). In the first case 1 - 2 wraps in unsigned
        // arithmetic to 4294967295, a generation the slot does not have; in the last case slot 100
        // was never created.
        table.release_unpublished(id.first + c.slot_offset, id.second - c.generation_offset);
        // Nothing was freed: the next reservation takes a fresh slot.
        EXPECT_EQ(table.reserve(), std::make_pair(1u, 1u));
        // In the published case the record must still be in the table, so the ignored release did
        // not evict it either.
        EXPECT_EQ(table.export_connections().records.size(), c.publish_first ? 1u : 0u);
    }
    // A stale pair under the current generation number of another use of the slot.
    ConnectionTable table(kRetention);
    const auto id = table.reserve();
    table.release_unpublished(id.first, id.second);
    table.release_unpublished(id.first, id.second);  // second release of the same pair
    // The first release moved slot 0 to generation 2, so the second no longer matched. Had it
    // queued the slot again, both reservations below would have received slot 0.
    EXPECT_EQ(table.reserve(), std::make_pair(0u, 3u));
    EXPECT_EQ(table.reserve(), std::make_pair(1u, 1u));
}

TEST(ConnectionTableTest, ClosedRecordStaysForRetentionThenItsSlotIsReused) {
    ConnectionTable table(kRetention);
    const auto id = table.reserve();
    auto record = table.publish(id.first, id.second, make_record(id));
    record->mark_closed(kPhaseEnded, 0, T);

    // An age of exactly kRetention still counts as kept; the record goes one millisecond later.
    table.cleanup_expired(T + kRetention);
    ASSERT_EQ(table.export_connections().records.size(), 1u);
    EXPECT_EQ(table.export_connections().records[0].closed_at_ms, T);

    table.cleanup_expired(T + kRetention + 1);
    EXPECT_TRUE(table.export_connections().records.empty());
    // The runner's own reference keeps the record alive after it left the table.
    EXPECT_EQ(record->phase_raw(), kPhaseEnded);
    // Published at 1, freed at 2, reserved at 3.
    EXPECT_EQ(table.reserve(), std::make_pair(0u, 3u));
}

TEST(ConnectionTableTest, CleanupKeepsOpenRecords) {
    ConnectionTable table(kRetention);
    const auto id = table.reserve();
    table.publish(id.first, id.second, make_record(id));
    // An open record reads 0 as its close time, so a cleaner that compared ages alone would drop
    // it at this largest possible time. Only closed records may expire.
    table.cleanup_expired(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(table.export_connections().records.size(), 1u);
}

// Error code 0 means there was no error, so a source and message passed along with it are
// discarded. With a nonzero code both are stored as given, and a missing message stays missing
// without affecting the source.
TEST(ConnectionRecordTest, CloseWithoutErrorDropsSourceAndMessage) {
    struct Case {
        std::uint32_t code;
        std::uint8_t source;
        std::optional<std::string> message;
        std::uint8_t want_source;
        std::optional<std::string> want_message;
    };
    const Case cases[] = {
        {0, kErrorSourceLocal, "some text", kErrorSourceNone, std::nullopt},
        {104, kErrorSourceRemote, "Connection reset by peer (os error 104)", kErrorSourceRemote,
         "Connection reset by peer (os error 104)"},
        {4, kErrorSourceLocal, std::nullopt, kErrorSourceLocal, std::nullopt},
    };
    for (const Case& c : cases) {
        auto record = make_record({0, 1});
        record->mark_closed_with_source(kPhaseFailed, c.code, c.source, c.message, T + 5);
        EXPECT_EQ(record->phase_raw(), kPhaseFailed);
        EXPECT_EQ(record->lifecycle_raw(), kLifecycleClosed);
        EXPECT_EQ(record->error_code(), c.code);
        EXPECT_EQ(record->error_source_raw(), c.want_source);
        EXPECT_EQ(record->error_message(), c.want_message);
        EXPECT_EQ(record->closed_at_ms(), T + 5);
        // Closing counts as activity, so the last activity time moves to the close time as well.
        EXPECT_EQ(record->last_activity_at_ms(), T + 5);
    }
}

// A close time of 0 means the record is still open. A close at time 0 must therefore read as 1,
// the same as a close at 1, while later times come back unchanged.
TEST(ConnectionRecordTest, CloseTimesNearTheEpochNeverReadAsZero) {
    struct Case {
        std::uint64_t closed, reads;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{T, T}}) {
        auto record = make_record({0, 1});
        EXPECT_EQ(record->closed_at_ms(), 0u);
        record->mark_closed(kPhaseEnded, 0, c.closed);
        EXPECT_EQ(record->closed_at_ms(), c.reads) << c.closed;
    }
}

TEST(ConnectionRecordTest, ReceiveRateIsComputedOverWindowsOfAtLeast200Ms) {
    auto record = make_record({0, 1});
    // The first transfer only opens the window, at T with 100 bytes already counted. Those 100
    // bytes are the baseline, which is why they are subtracted from the first rate.
    record->on_rx(100, T);
    EXPECT_EQ(record->first_rx_at_ms(), T);
    EXPECT_EQ(record->stored_rx_bps(), 0u);

    // After 150 ms the window is too short to give a rate. The bytes still join the total and are
    // counted when the window closes.
    record->on_rx(900, T + 150);
    EXPECT_EQ(record->stored_rx_bps(), 0u);
    EXPECT_EQ(record->first_rx_at_ms(), T);

    record->on_rx(1000, T + 250);
    EXPECT_EQ(record->stored_rx_bps(), 7600u);  // (2000 - 100) * 1000 / 250

    // The next window opened at T + 250 with 2000 bytes.
    record->on_rx(500, T + 449);
    // Only 199 ms have passed since the window opened, so the previous rate stands; one
    // millisecond later the window closes.
    EXPECT_EQ(record->stored_rx_bps(), 7600u);
    record->on_rx(500, T + 450);
    EXPECT_EQ(record->stored_rx_bps(), 5000u);  // (3000 - 2000) * 1000 / 200
    EXPECT_EQ(record->rx_bytes(), 3000u);
    EXPECT_EQ(record->last_rx_at_ms(), T + 450);
    EXPECT_EQ(record->last_activity_at_ms(), T + 450);
    EXPECT_EQ(record->tx_bytes(), 0u);
    EXPECT_EQ(record->last_tx_at_ms(), 0u);
}

TEST(ConnectionRecordTest, TransmitCountsWithoutFirstReceiveTime) {
    auto record = make_record({0, 1});
    record->on_tx(10, T);
    // A transfer of zero bytes still closes the window, with rate 0, and opens the next at T +
    // 200. Without that, the 400 bytes below would be spread over 400 ms and give 1000 instead of
    // 2000.
    record->on_tx(0, T + 200);
    EXPECT_EQ(record->tx_bytes(), 10u);
    EXPECT_EQ(record->stored_tx_bps(), 0u);
    record->on_tx(400, T + 400);
    EXPECT_EQ(record->stored_tx_bps(), 2000u);  // 400 bytes over 200 ms
    EXPECT_EQ(record->first_rx_at_ms(), 0u);
    EXPECT_EQ(record->last_tx_at_ms(), T + 400);
}

TEST(ConnectionRecordTest, RateProductSaturatesBeforeDivision) {
    auto record = make_record({0, 1});
    record->on_rx(1, T);
    // The byte total reaches exactly the 64-bit maximum without wrapping. The difference times
    // 1000 does not fit, so it is held at the maximum before the division by 200 ms.
    record->on_rx(std::numeric_limits<std::uint64_t>::max() - 1, T + 200);
    EXPECT_EQ(record->stored_rx_bps(), std::numeric_limits<std::uint64_t>::max() / 200);
}

TEST(ConnectionRecordTest, RatesGoStaleAfterOneIdleSecondButExportKeepsThem) {
    ConnectionTable table(kRetention);
    const auto id = table.reserve();
    auto record = table.publish(id.first, id.second, make_record(id));
    record->on_rx(100, T);
    record->on_rx(100, T + 200);
    ASSERT_EQ(record->stored_rx_bps(), 500u);

    // The last transfer was at T + 200, so this is exactly 1000 ms of idling and the rate still
    // counts. One millisecond more makes it read 0, although the stored value stays for the
    // export.
    EXPECT_EQ(record->rx_bps(T + 1200), 500u);
    EXPECT_EQ(record->rx_bps(T + 1201), 0u);
    EXPECT_EQ(record->rx_bps(T), 500u);  // a clock behind the last transfer counts as fresh
    EXPECT_EQ(table.export_connections().records.at(0).rx_bps, 500u);
    EXPECT_EQ(table.traffic_stats(T + 1201).rx_bps, 0u);
}

TEST(ConnectionTableTest, TrafficStatsCountOnlyOpenConnections) {
    ConnectionTable table(kRetention);
    EXPECT_EQ(table.traffic_stats(T), ConnectionTrafficStats{});

    auto open_records = std::vector<std::shared_ptr<ConnectionRecord>>{};
    for (int i = 0; i < 3; ++i) {
        const auto id = table.reserve();
        auto record = table.publish(id.first, id.second, make_record(id));
        record->on_tx(1000, T);
        record->on_tx(1000, T + 500);  // 2000 tx bps
        record->on_rx(10, T);
        open_records.push_back(record);
    }
    open_records[2]->mark_closed(kPhaseEnded, 0, T + 600);
    // Two records are still open, each with 2000 bytes sent at 2000 per second and 10 bytes
    // received. The receive rate is 0 because a single transfer never closes a window. The last
    // send was 500 ms ago, so the send rates are still fresh.
    EXPECT_EQ(table.traffic_stats(T + 1000), (ConnectionTrafficStats{2, 4000, 20, 4000, 0}));

    // The third record is closed a second time here. With none open the totals fall back to zero,
    // bytes included.
    for (auto& record : open_records) record->mark_closed(kPhaseFailed, 4, T + 700);
    EXPECT_EQ(table.traffic_stats(T + 1000), ConnectionTrafficStats{});
}

TEST(ConnectionRecordTest, DnsWaitIsRecordedOnceAndNeverAsZero) {
    auto record = make_record({0, 1});
    // A wait of 0 is stored as 1, and the first stored value wins: the later 5000 changes nothing.
    record->on_dns_resolved(0);
    EXPECT_EQ(record->dns_wait_us(), 1u);
    record->on_dns_resolved(5000);
    EXPECT_EQ(record->dns_wait_us(), 1u);

    auto other = make_record({1, 1});
    other->note_dns_resolved(5000);
    other->note_dns_resolved(7);
    EXPECT_EQ(other->dns_wait_us(), 5000u);
}

TEST(ConnectionRecordTest, ConnectedObserverStoresAddressPhaseAndTime) {
    auto record = make_record({0, 1});
    EXPECT_EQ(record->phase_raw(), kPhaseAccepted);
    EXPECT_EQ(record->lifecycle_raw(), kLifecycleActive);
    EXPECT_EQ(record->created_at_ms(), T);
    EXPECT_EQ(record->last_activity_at_ms(), T);
    EXPECT_FALSE(record->connector_local_addr());

    // on_connected takes no time argument and reads the clock itself, so the test can only bracket
    // the stored time between two readings.
    const std::uint64_t before = now_millis();
    ConnectorObserver& observer = *record;
    observer.on_connected(socket_addr("[2001:db8::5]:40000"));
    EXPECT_EQ(record->phase_raw(), kPhaseConnected);
    EXPECT_EQ(record->connector_local_addr()->to_string(), "[2001:db8::5]:40000");
    EXPECT_GE(record->connected_at_ms(), before);
    EXPECT_LE(record->connected_at_ms(), now_millis());

    record->set_phase(kPhaseRouteResolved);
    EXPECT_EQ(record->phase_raw(), kPhaseRouteResolved);
}

TEST(ConnectionTableTest, ExportCopiesEveryFieldAndPoolsTheTexts) {
    ConnectionTable table(kRetention);
    const auto id = table.reserve();
    ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:41000");
    init.target_domain = "example.test";
    init.sniffed_target_domain = "";
    init.id = make_connection_id(id.first, id.second);
    init.snapshot_id = 9;
    init.proxy_id = -3;
    init.rule_id = -12;
    init.target_port = 8443;
    init.protocol = 1;
    init.endpoint_protocol = 2;
    auto record = table.publish(id.first, id.second, std::make_unique<ConnectionRecord>(std::move(init), T));
    record->on_connected(socket_addr("127.0.0.1:42000"));
    record->on_dns_resolved(33);
    record->on_tx(5, T + 1);
    record->on_rx(7, T + 2);
    record->mark_closed_with_source(kPhaseFailed, 111, kErrorSourceRemote, "refused", T + 3);

    const ConnectionExport out = table.export_connections();
    ASSERT_EQ(out.records.size(), 1u);
    const ExportedConnection& e = out.records[0];
    // The texts are laid end to end in one string, and each field holds an offset and a length
    // into it. The domain fills the first 12 bytes, so the error text starts at 12 and runs for 7.
    EXPECT_EQ(out.strings, "example.testrefused");
    EXPECT_EQ(e.target_domain, (ExportedString{0, 12}));
    EXPECT_EQ(e.sniffed_target_domain, (ExportedString{12, 0}));
    EXPECT_EQ(e.error_message, (ExportedString{12, 7}));
    EXPECT_EQ(out.text(e.error_message), "refused");
    EXPECT_EQ(e.source.to_string(), "127.0.0.1:41000");
    EXPECT_EQ(e.connector_local_addr->to_string(), "127.0.0.1:42000");
    EXPECT_FALSE(e.target_socket);
    EXPECT_EQ(e.id, make_connection_id(0, 1));
    EXPECT_EQ(e.snapshot_id, 9u);
    EXPECT_EQ(e.proxy_id, -3);
    EXPECT_EQ(e.rule_id, -12);
    EXPECT_EQ(e.created_at_ms, T);
    EXPECT_EQ(e.last_activity_at_ms, T + 3);
    EXPECT_EQ(e.last_tx_at_ms, T + 1);
    EXPECT_EQ(e.last_rx_at_ms, T + 2);
    EXPECT_EQ(e.first_rx_at_ms, T + 2);
    EXPECT_EQ(e.closed_at_ms, T + 3);
    EXPECT_EQ(e.tx_bytes, 5u);
    EXPECT_EQ(e.rx_bytes, 7u);
    // This time comes from the real clock, unlike the ones passed in above, so no exact value can
    // be expected.
    EXPECT_GT(e.connected_at_ms, 0u);
    EXPECT_EQ(e.dns_wait_us, 33u);
    EXPECT_EQ(e.error_code, 111u);
    EXPECT_EQ(e.target_port, 8443);
    EXPECT_EQ(e.protocol, 1);
    EXPECT_EQ(e.endpoint_protocol, 2);
    EXPECT_EQ(e.lifecycle, kLifecycleClosed);
    EXPECT_EQ(e.phase, kPhaseFailed);
    EXPECT_EQ(e.error_source, kErrorSourceRemote);
}

TEST(ConnectionTableDeathTest, BrokenInvariantsStopTheProcess) {
    // This style runs the test program afresh for each death test instead of carrying on in a bare
    // fork, which is unreliable once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ConnectionTable table(kRetention);
            table.publish(5, 1, make_record({5, 1}));
        },
        "reserved slot must exist");
    // The first publish uses up the reservation, so a second one under the same pair must abort
    // rather than replace a live record.
    EXPECT_DEATH(
        {
            ConnectionTable table(kRetention);
            const auto id = table.reserve();
            table.publish(id.first, id.second, make_record(id));
            table.publish(id.first, id.second, make_record(id));
        },
        "published slot must be reserved under the same generation");
    // The reservation is valid, but the record carries generation 2 in its id while the slot is at
    // 1. Exported ids would then not lead back to their slot.
    EXPECT_DEATH(
        {
            ConnectionTable table(kRetention);
            const auto id = table.reserve();
            table.publish(id.first, id.second, make_record({id.first, id.second + 1}));
        },
        "published record id must equal its slot and generation");
    // The largest 64-bit time leaves no room for the encoding that keeps 0 free for open records,
    // so it aborts instead of wrapping round.
    EXPECT_DEATH(make_record({0, 1})->mark_closed(kPhaseEnded, 0, std::numeric_limits<std::uint64_t>::max()),
                 "timestamp overflow for internal sentinel encoding");
}

}  // namespace
}  // namespace vpn_stack::connection_table
