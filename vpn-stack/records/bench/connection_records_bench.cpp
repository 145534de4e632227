// Cost of counting bytes into a record (the per-write hot path) and of exporting a full
// table for diagnostics.
#include <benchmark/benchmark.h>

#include "vpn_stack/records/connection_table.hpp"
#include "socket_addr_text.hpp"

namespace vpn_stack::connection_table {
namespace {

using testing::socket_addr;

// Packs the reserved pair into the record's id, slot in the low half, so {0, 1} gives 4294967296.
// The creation time of 1000 matches the made-up clocks the benchmarks start from.
std::unique_ptr<ConnectionRecord> make_record(std::pair<std::uint32_t, std::uint32_t> id) {
    ConnectionRecordInit init;
    init.source = socket_addr("198.18.0.1:50000");
    init.target_domain = "bench.example.test";
    init.sniffed_target_domain = "sniffed.example.test";
    init.id = make_connection_id(id.first, id.second);
    init.target_port = 443;
    return std::make_unique<ConnectionRecord>(std::move(init), 1000);
}

void BM_OnTx(benchmark::State& state) {
    auto record = make_record({0, 1});
    std::uint64_t now = 1000;
    for (auto _ : state) {
        record->on_tx(1400, now);
        now += 1;  // a rate is computed every 200 calls
    }
    // Reads the rate as last computed, because tx_bps() would by default compare the loop's small
    // made-up times with the wall clock and report 0 as idle.
    benchmark::DoNotOptimize(record->stored_tx_bps());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_OnTx);

void BM_OnRx(benchmark::State& state) {
    auto record = make_record({0, 1});
    std::uint64_t now = 1000;
    for (auto _ : state) {
        record->on_rx(1400, now);
        now += 1;
    }
    benchmark::DoNotOptimize(record->stored_rx_bps());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_OnRx);

void BM_OnRxContended(benchmark::State& state) {
    static std::shared_ptr<ConnectionRecord> shared;
    // Only thread 0 creates the record; the others must not touch it before the loop, whose start
    // waits for all threads.
    if (state.thread_index() == 0) shared = make_record({0, 1});
    std::uint64_t now = 1000;
    for (auto _ : state) {
        shared->on_rx(1400, now++);
    }
}
BENCHMARK(BM_OnRxContended)->Threads(2)->Threads(4);

void BM_Export10000(benchmark::State& state) {
    ConnectionTable table(300000);
    std::vector<std::shared_ptr<ConnectionRecord>> records;
    for (int i = 0; i < 10000; ++i) {
        // The id comes first because the record carries it, and publish must get the same pair.
        const auto id = table.reserve();
        auto record = table.publish(id.first, id.second, make_record(id));
        record->on_tx(100, 1000);
        // Even indexes close with an error text, so the export meets open and closed records.
        if (i % 2 == 0) record->mark_closed_with_source(kPhaseFailed, 104, kErrorSourceRemote, "reset", 2000);
        records.push_back(record);
    }
    for (auto _ : state) {
        ConnectionExport out = table.export_connections();
        benchmark::DoNotOptimize(out.records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_Export10000);

void BM_TrafficStats10000(benchmark::State& state) {
    ConnectionTable table(300000);
    for (int i = 0; i < 10000; ++i) {
        const auto id = table.reserve();
        // The table keeps the record after the returned reference is dropped here; none is closed,
        // so all 10000 count as active.
        table.publish(id.first, id.second, make_record(id))->on_rx(100, 1000);
    }
    for (auto _ : state) {
        // 1500 is 500 ms after the bytes counted at 1000, within the second after which a rate
        // reads as 0.
        benchmark::DoNotOptimize(table.traffic_stats(1500));
    }
}
BENCHMARK(BM_TrafficStats10000);

}  // namespace
}  // namespace vpn_stack::connection_table

BENCHMARK_MAIN();
