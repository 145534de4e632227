// Encoding a full connection list: 10,000 records with their texts, as the helper does for
// each "connections" request. Printed beside the reference: the same records copied into
// plain structures, so the ratio shows what the message building itself costs.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vpn_stack/diagnostics/diagnose_capnp.hpp"

namespace {

using vpn_stack::connection_table::ConnectionExport;
using vpn_stack::connection_table::ExportedConnection;
using vpn_stack::connection_table::ExportedString;

// Builds the same data for a given n on every call, so both benchmarks work on equal input. Texts
// go into one shared string, and records keep offset and length.
ConnectionExport make_export(std::size_t n) {
    ConnectionExport exported;
    auto add = [&](const std::string& text) {
        // The offset is the pool's size before the append, so it must be read first. For i = 0 the
        // domain gets {0, 19}, the empty sniffed name {19, 0} and the error text {19, 39}.
        ExportedString ref{static_cast<std::uint32_t>(exported.strings.size()), static_cast<std::uint32_t>(text.size())};
        exported.strings += text;
        return ref;
    };
    for (std::size_t i = 0; i < n; ++i) {
        ExportedConnection r;
        r.id = (std::uint64_t{1} << 32) | i;
        r.source = runtime::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + i % 20000));
        r.connector_local_addr = runtime::SocketAddr::v4({192, 168, 1, 2}, static_cast<std::uint16_t>(i));
        // Even records keep an unset target, so the encoder takes both its IPv6 and its unset
        // path.
        if (i % 2) {
            r.target_socket = runtime::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8}, 443);
        }
        r.target_port = 443;
        r.target_domain = add(fmt::format("host-{}.example.test", i));
        r.sniffed_target_domain = add(i % 3 ? fmt::format("www.host-{}.example.test", i) : std::string());
        // One record in five carries the error text: 2,000 of 10,000.
        r.error_message = add(i % 5 ? std::string() : std::string("Connection reset by peer (os error 104)"));
        r.tx_bytes = i * 1000;
        r.rx_bytes = i * 3000;
        r.lifecycle = 1 + i % 2;
        r.phase = 3;
        exported.records.push_back(r);
    }
    return exported;
}

void BM_EncodeConnectionList(benchmark::State& state) {
    // Built before the timed loop, so formatting the texts isn't measured.
    const ConnectionExport exported = make_export(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = vpn_stack::diagnose_capnp::encode_connection_list(exported);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeConnectionList)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reference: copying the export (records and string pool) once.
void BM_CopyExport(benchmark::State& state) {
    const ConnectionExport exported = make_export(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The copy is also destroyed inside the loop, as the encoded buffer is above, so both
        // timings include freeing their memory.
        ConnectionExport copy = exported;
        benchmark::DoNotOptimize(copy.records.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyExport)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
