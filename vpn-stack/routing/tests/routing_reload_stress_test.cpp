// Eight threads resolve while the rules are reloaded again and again. Before each reload the
// store moves the probe's proxy to the port equal to the coming generation, so a decision built
// from one snapshot always shows the port of its own snapshot id.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "routing_target_util.hpp"
#include "routing_test_store.hpp"
#include "vpn_stack/routing/routing_start.hpp"

namespace vpn_stack::routing_runtime {
namespace {

TEST(RoutingReload, EachDecisionCarriesExactlyOneGeneration) {
    // Every decision logs at info level; the point here is the swap, not the log.
    common::log::set_level(common::log::Level::Warn);
    testing::TestStore store;
    const auto proxy = store.add_proxy_row("protocol, domain, port, password", "1, 'probe-proxy.test', 1, 'pw'");
    const auto set = store.add_ruleset("Probe");
    const auto rule = store.add_rule(set, vpn_config::RuleType::Domain, "probe.test");
    store.select(set, proxy);

    auto started = start_routing(RoutingMode{}, store.dir().string());
    ASSERT_TRUE(started) << started.error().message;
    auto runtime = started->runtime;

    constexpr int kThreads = 8;
    constexpr std::uint64_t kReloads = 40;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<std::uint64_t> decisions{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            const auto target = testing::domain_addr("probe.test", 443);
            std::uint64_t last_generation = 0;
            while (!done.load(std::memory_order_acquire)) {
                const auto decision = runtime->resolve(target, runtime->translate_target(target), {}, {});
                const auto* endpoint = std::get_if<net::TrojanEndpoint>(&decision.endpoint);
                if (!endpoint || endpoint->port != decision.snapshot_id || decision.rule_id != rule ||
                    decision.first_hop.port() != decision.snapshot_id || decision.snapshot_id < last_generation) {
                    mismatches.fetch_add(1);
                }
                last_generation = decision.snapshot_id;
                decisions.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    for (std::uint64_t generation = 2; generation <= kReloads + 1; ++generation) {
        store.exec("UPDATE proxies SET port = " + std::to_string(generation) + " WHERE id = " + std::to_string(proxy));
        const auto reloaded = runtime->reload(*started->db_path);
        ASSERT_TRUE(reloaded) << reloaded.error().message;
    }
    done.store(true, std::memory_order_release);
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(decisions.load(), 0u);
    const auto target = testing::domain_addr("probe.test", 443);
    EXPECT_EQ(runtime->resolve(target, runtime->translate_target(target), {}, {}).snapshot_id, kReloads + 1);
}

}  // namespace
}  // namespace vpn_stack::routing_runtime
