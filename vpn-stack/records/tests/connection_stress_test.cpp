/*
 * Runs the connection table and its cleaner under real threads. The stress test mixes complete
 * record lifecycles with exports and checks that ids stay unique and slots return for reuse. The
 * cleaner tests look for the background thread by name in the process's task list, so they run on
 * Linux and need no other cleaner alive when they start. They cover the two ways the thread can
 * end: the table going away and the handle being dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "vpn_stack/records/connection_cleaner.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "socket_addr_text.hpp"

namespace vpn_stack::connection_table {
namespace {

using testing::socket_addr;

// The id is built from the reserved pair, so the record agrees with the slot it will be published
// in.
std::unique_ptr<ConnectionRecord> make_record(std::uint32_t slot, std::uint32_t generation) {
    ConnectionRecordInit init;
    init.source = socket_addr("127.0.0.1:50000");
    init.target_domain = "stress.test";
    init.id = make_connection_id(slot, generation);
    init.target_port = 80;
    return std::make_unique<ConnectionRecord>(std::move(init), 1000);
}

// Eight threads reserve, release, publish, count, close, clean up and export at once. Every
// connection id must be handed out once, and every slot must come back once all is closed.
TEST(ConnectionTableStressTest, ConcurrentLifecyclesKeepIdsUniqueAndSlotsRecycled) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    ConnectionTable table(0);
    std::atomic<bool> stop_readers{false};
    // Sized up front, with one inner vector per worker, so the workers append without a lock and
    // the outer vector is not reallocated under them.
    std::vector<std::vector<std::uint64_t>> handed_out(kThreads);

    // Exports while the workers change the table, so a half-written or recycled entry would show
    // up as a wrong domain or a zero generation.
    std::thread reader([&] {
        while (!stop_readers.load()) {
            const ConnectionExport out = table.export_connections();
            for (const auto& e : out.records) {
                ASSERT_EQ(out.text(e.target_domain), "stress.test");
                ASSERT_NE(e.id >> 32, 0u);
            }
            table.traffic_stats();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto [slot, generation] = table.reserve();
                handed_out[t].push_back(make_connection_id(slot, generation));
                // A third of the reservations are given back unpublished, which tests that this
                // path recycles slots too; their ids still count as handed out.
                if (i % 3 == 0) {
                    table.release_unpublished(slot, generation);
                    continue;
                }
                auto record = table.publish(slot, generation, make_record(slot, generation));
                table.release_unpublished(slot, generation);  // stale: must change nothing
                record->set_phase(kPhaseRouteResolved);
                record->on_connected(socket_addr("127.0.0.1:40000"));
                record->on_tx(100, 1000 + i);
                record->on_rx(200, 1000 + i);
                record->mark_closed_with_source(kPhaseFailed, 104, kErrorSourceRemote, "reset", 1000 + i);
                // With the largest possible time, closed records from any worker count as expired,
                // so cleanup competes with publishing in the other threads. Rounds divisible by 3
                // have already left the loop body, so it runs at 7, 14 and 28 but not at 21.
                if (i % 7 == 0) table.cleanup_expired(std::numeric_limits<std::uint64_t>::max());
            }
        });
    }
    for (auto& w : workers) w.join();
    // The reader is stopped after the workers have been joined, so exports overlap their whole
    // run.
    stop_readers = true;
    reader.join();

    std::set<std::uint64_t> unique;
    std::size_t total = 0;
    std::uint32_t highest_slot = 0;
    for (const auto& ids : handed_out) {
        total += ids.size();
        unique.insert(ids.begin(), ids.end());
        // The low 32 bits of an id are the slot, so the cast drops the generation.
        for (const std::uint64_t id : ids) highest_slot = std::max(highest_slot, static_cast<std::uint32_t>(id));
    }
    EXPECT_EQ(unique.size(), total);
    // Slots were recycled: far fewer slots than connections.
    EXPECT_LT(highest_slot, static_cast<std::uint32_t>(kThreads * kRounds / 4));

    table.cleanup_expired(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(table.export_connections().records.empty());
    // With the records gone, the live totals must be back to zero, with nothing left over from
    // removed connections.
    EXPECT_EQ(table.traffic_stats(), ConnectionTrafficStats{});
}

bool cleaner_thread_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread may end between being listed and being opened; the read then fails, the name
        // stays empty and it does not match.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, and this text is exactly 15 long, so
        // it has to be compared in its cut form.
        if (name == "vpn-connection-") return true;
    }
    return false;
}

template <class Condition>
bool eventually(Condition condition) {
    // Polls for about 10 seconds, 2000 rounds of 5 ms, and returns as soon as the condition holds,
    // so a slow machine costs time and not a failure.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

TEST(ConnectionCleanerTest, FreesExpiredRecordsAndEndsWithTheTable) {
    ASSERT_FALSE(cleaner_thread_running());
    auto table = std::make_shared<ConnectionTable>(300000);
    const auto [slot, generation] = table->reserve();
    // Closed at time 1000, long past, so the record is due at the first cleaning round; the second
    // record stays open and must survive.
    table->publish(slot, generation, make_record(slot, generation))->mark_closed(kPhaseEnded, 0, 1000);
    const auto [open_slot, open_generation] = table->reserve();
    table->publish(open_slot, open_generation, make_record(open_slot, open_generation));

    auto cleaner = spawn_connection_cleaner(table, std::chrono::milliseconds(10));
    EXPECT_TRUE(eventually(cleaner_thread_running));
    EXPECT_TRUE(eventually([&] { return table->export_connections().records.size() == 1; }));
    EXPECT_EQ(table->export_connections().records[0].id, make_connection_id(open_slot, open_generation));

    // The cleaner handle is still held, so the thread has to notice by itself that the table is
    // gone; a lasting shared reference inside the thread would keep both alive.
    table.reset();
    EXPECT_TRUE(eventually([] { return !cleaner_thread_running(); }));
}

TEST(ConnectionCleanerTest, DroppingTheHandleEndsTheThreadAtOnce) {
    ASSERT_FALSE(cleaner_thread_running());
    auto table = std::make_shared<ConnectionTable>(300000);
    {
        auto cleaner = spawn_connection_cleaner(table);  // a full minute between rounds
        EXPECT_TRUE(eventually(cleaner_thread_running));
    }
    // Joined: the thread is gone although the table lives on and its interval has not passed.
    EXPECT_FALSE(cleaner_thread_running());
}

}  // namespace
}  // namespace vpn_stack::connection_table
