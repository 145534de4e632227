// Route resolution against a store with 10,000 rules of each kind: exact, suffix, keyword and
// process-name rules, and GeoIP rules over one shared database.

#include <benchmark/benchmark.h>

#include <string>

#include "common/log.hpp"
#include "routing_target_util.hpp"
#include "routing_test_store.hpp"
#include "vpn_stack/routing/routing_start.hpp"

namespace {

using vpn_config::RuleType;
using vpn_stack::routing_runtime::ConnectAddr;
using vpn_stack::routing_runtime::RoutingRuntime;

// Applies to each of five rule kinds, so the store holds 50,000 rules. The benchmark targets name
// rules by number, up to word9999x and proc9999, so with a smaller value those would no longer
// match.
constexpr int kRulesPerKind = 10'000;

struct BenchRouting {
    vpn_stack::testing::TestStore store;
    std::shared_ptr<RoutingRuntime> runtime;

    BenchRouting() {
        common::log::set_level(common::log::Level::Warn);
        const auto proxy = store.add_proxy_row("protocol, domain, port, password", "1, 'proxy.test', 443, 'pw'");
        store.add_geoip_database("https://lists.test/geo",
                                 vpn_stack::testing::read_file(std::string(ROUTING_GEOIP_FIXTURES) + "/v4_us_de.mmdb"));
        const auto set = store.add_ruleset("Bench", "https://lists.test/geo");
        store.select(set, proxy);
        // One transaction around all the inserts spares SQLite a commit per row. It must be
        // committed before start_routing, which compiles the rules over a connection of its own
        // and would not see uncommitted rows.
        store.exec("BEGIN");
        for (int i = 0; i < kRulesPerKind; ++i) {
            const auto n = std::to_string(i);
            store.add_rule(set, RuleType::Domain, "host" + n + ".exact.test");
            store.add_rule(set, RuleType::DomainSuffix, "zone" + n + ".suffix.test");
            // The closing "x" keeps keywords distinct: without it, "word999" would also match
            // inside "word9999".
            store.add_rule(set, RuleType::DomainKeyword, "word" + n + "x");
            // Odd numbers give plain names, even ones wildcards: "proc4*", "proc5".
            store.add_rule(set, RuleType::ProcessName, i % 2 ? "proc" + n : "proc" + n + "*");
            // Only the last rule, 9999, names a real country; the rest are fillers "C0" to
            // "C9998".
            store.add_rule(set, RuleType::GeoIP, i == kRulesPerKind - 1 ? "US" : "C" + n);
        }
        store.exec("COMMIT");
        auto started = vpn_stack::start_routing(vpn_stack::RoutingMode{}, store.dir().string());
        if (!started) std::abort();
        runtime = started->runtime;
    }
};

// Built on first use and shared by all benchmarks and threads; resolve_loop calls it before its
// timed loop, so setup is not measured.
BenchRouting& routing() {
    static BenchRouting instance;
    return instance;
}

void resolve_loop(benchmark::State& state, const ConnectAddr& target, std::optional<std::string_view> process) {
    auto& runtime = *routing().runtime;
    for (auto _ : state) {
        auto decision = runtime.resolve(target, runtime.translate_target(target), std::nullopt, process);
        benchmark::DoNotOptimize(decision);
    }
}

void BM_ResolveExact(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::domain_addr("host5000.exact.test", 443), std::nullopt);
}
void BM_ResolveSuffix(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::domain_addr("www.zone5000.suffix.test", 443), std::nullopt);
}
// Contains just one stored keyword, "word9999x", and is tried only after the exact lookup misses.
void BM_ResolveKeyword(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::domain_addr("a-word9999x-b.example", 443), std::nullopt);
}
void BM_ResolveUnmatchedDomain(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::domain_addr("nothing.example", 443), std::nullopt);
}
// The domain rules miss first. No wildcard covers "proc9999", since its shorter prefixes 9, 99 and
// 999 are odd and therefore plain, so the plain rule decides.
void BM_ResolveProcessName(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::domain_addr("nothing.example", 443), "proc9999");
}
void BM_ResolveGeoIp(benchmark::State& state) {
    resolve_loop(state, vpn_stack::testing::socket_addr("192.0.2.1", 443), std::nullopt);
}

BENCHMARK(BM_ResolveExact);
BENCHMARK(BM_ResolveSuffix);
BENCHMARK(BM_ResolveKeyword);
BENCHMARK(BM_ResolveUnmatchedDomain);
BENCHMARK(BM_ResolveProcessName);
BENCHMARK(BM_ResolveGeoIp);
// Eight threads resolve through one runtime, adding the cost of claiming snapshot slots
// concurrently.
BENCHMARK(BM_ResolveExact)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
