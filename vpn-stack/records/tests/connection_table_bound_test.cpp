// The table keeps at most its bound of closed records, whatever the connection rate: past
// the bound the oldest closed records leave first, live ones are never dropped, and the
// slot map stops growing with the number of connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "socket_addr_text.hpp"
#include "vpn_stack/records/connection_table.hpp"

namespace vpn_stack::connection_table {
namespace {

using testing::socket_addr;

constexpr std::uint64_t kRetention = 300000;
constexpr std::uint64_t T = 1'700'000'000'000;

std::shared_ptr<ConnectionRecord> open_connection(ConnectionTable& table) {
    const auto [slot, generation] = table.reserve();
    ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:40000");
    init.target_socket = socket_addr("192.0.2.10:80");
    init.id = make_connection_id(slot, generation);
    init.target_port = 80;
    init.protocol = 1;
    return table.publish(slot, generation, std::make_unique<ConnectionRecord>(std::move(init), T));
}

struct Counts {
    std::size_t live = 0;
    std::size_t closed = 0;
    std::set<std::uint64_t> ids;
};

Counts count(const ConnectionTable& table) {
    Counts counts;
    for (const ExportedConnection& e : table.export_connections().records) {
        (e.lifecycle == kLifecycleClosed ? counts.closed : counts.live) += 1;
        counts.ids.insert(e.id);
    }
    return counts;
}

TEST(ConnectionTableBoundTest, ManyShortConnectionsKeepTheNewestClosedAndEveryLiveRecord) {
    constexpr std::size_t kBound = 8;
    ConnectionTable table(kRetention, kBound);
    // Three connections stay open through the whole churn.
    std::vector<std::shared_ptr<ConnectionRecord>> live;
    for (int i = 0; i < 3; ++i) live.push_back(open_connection(table));

    std::vector<std::uint64_t> closed_ids;
    for (int i = 0; i < 500; ++i) {
        auto record = open_connection(table);
        record->mark_closed(kPhaseEnded, 0, T + static_cast<std::uint64_t>(i));
        closed_ids.push_back(record->id());
        const Counts counts = count(table);
        ASSERT_LE(counts.closed, kBound) << "after " << i + 1 << " connections";
        ASSERT_EQ(counts.live, live.size());
    }

    const Counts counts = count(table);
    EXPECT_EQ(counts.closed, kBound);
    for (std::size_t i = closed_ids.size() - kBound; i < closed_ids.size(); ++i) {
        EXPECT_TRUE(counts.ids.contains(closed_ids[i])) << "closed record " << i << " should be kept";
    }
    for (const auto& record : live) EXPECT_TRUE(counts.ids.contains(record->id()));
    // Freed slots are reused: the slot ids stay within live + bound + the one being opened.
    EXPECT_LT(*std::max_element(closed_ids.begin(), closed_ids.end()) & 0xFFFFFFFFu, 3 + kBound + 1);
}

TEST(ConnectionTableBoundTest, ClosingTwiceCountsOnce) {
    ConnectionTable table(kRetention, 2);
    auto a = open_connection(table);
    auto b = open_connection(table);
    a->mark_closed(kPhaseEnded, 0, T);
    b->mark_closed(kPhaseEnded, 0, T);
    b->mark_closed(kPhaseFailed, 104, T + 1);
    b->mark_closed(kPhaseFailed, 104, T + 2);
    EXPECT_EQ(count(table).closed, 2u);
}

TEST(ConnectionTableBoundTest, RecordsFreedByTheCleanerLeaveNoDebtBehind) {
    ConnectionTable table(kRetention, 4);
    for (int i = 0; i < 4; ++i) open_connection(table)->mark_closed(kPhaseEnded, 0, T);
    table.cleanup_expired(T + kRetention + 1);
    EXPECT_EQ(count(table).closed, 0u);
    // The stale ids of the freed records do not push out the records closed after them.
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) {
        auto record = open_connection(table);
        record->mark_closed(kPhaseEnded, 0, T + kRetention + 2);
        ids.push_back(record->id());
    }
    const Counts counts = count(table);
    EXPECT_EQ(counts.closed, 4u);
    for (const std::uint64_t id : ids) EXPECT_TRUE(counts.ids.contains(id));
}

TEST(ConnectionTableBoundTest, ARecordOutlivingItsTableClosesQuietly) {
    std::shared_ptr<ConnectionRecord> record;
    {
        ConnectionTable table(kRetention, 1);
        record = open_connection(table);
    }
    record->mark_closed(kPhaseEnded, 0, T);
    EXPECT_EQ(record->lifecycle_raw(), kLifecycleClosed);
}

TEST(ConnectionTableBoundTest, ConcurrentChurnNeverExceedsTheBound) {
    constexpr std::size_t kBound = 16;
    ConnectionTable table(kRetention, kBound);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> worst{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            const std::size_t closed = count(table).closed;
            std::size_t seen = worst.load();
            while (closed > seen && !worst.compare_exchange_weak(seen, closed)) {
            }
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) open_connection(table)->mark_closed(kPhaseEnded, 0, T);
        });
    }
    for (auto& worker : workers) worker.join();
    stop = true;
    watcher.join();
    // A close pushes out the oldest before it returns; the export may catch the moment
    // between a record's close and that push-out on each worker.
    EXPECT_LE(worst.load(), kBound + workers.size());
    EXPECT_EQ(count(table).closed, kBound);
}

}  // namespace
}  // namespace vpn_stack::connection_table
