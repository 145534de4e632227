// A large user's store built through the real import: one local configuration with 2,000
// proxies and 20,000 rules. Prints the import time and, as the counter "store_bytes", the
// size of the resulting vpn.db, the figure the root helper's store limit is set from.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace {

constexpr int kProxies = 2'000;
constexpr int kRules = 20'000;
// Rules name one of the first proxies or DIRECT, as a profile's policy groups would.
constexpr int kPolicies = 40;

// The text depends only on the constants and loop indexes, so every run imports the same bytes and
// the sizes can be compared.
std::string large_profile() {
    static const char* const kRegions[] = {"HK", "JP", "SG", "US", "DE", "GB", "TW", "KR"};
    std::string text = "[Proxy]\n";
    for (int i = 0; i < kProxies; ++i) {
        const char* region = kRegions[i % 8];
        const std::string name = fmt::format("{} {:04} Premium", region, i);
        const std::string host = fmt::format("{}-{:04}.edge.nodes.example.net", region, i);
        // The products are unsigned and wrap modulo 2^32, which is well defined; the padding gives
        // each part eight hex digits, so the passwords all have the same length.
        const std::string password = fmt::format("p{:08x}-{:08x}-{:08x}", i * 2654435761u, i * 40503u, i * 69069u);
        // Half of the proxies are Shadowsocks and a quarter each Trojan and Hysteria2: 1,000, 500
        // and 500.
        switch (i % 4) {
            case 0:
            case 1:
                text += fmt::format("{} = ss, {}, {}, encrypt-method=aes-128-gcm, password={}, obfs=http, "
                                    "obfs-host=cdn{}.example.com, udp-relay=true\n",
                                    name, host, 20000 + i, password, i % 10);
                break;
            case 2:
                text += fmt::format("{} = trojan, {}, 443, password={}, sni={}, skip-cert-verify=false\n", name, host,
                                    password, host);
                break;
            default:
                text += fmt::format("{} = hysteria2, {}, 8443, password={}, sni={}\n", name, host, password, host);
                break;
        }
    }
    text += "\n[Rule]\n";
    for (int i = 0; i < kRules; ++i) {
        // The region comes from i % 8 and the number from i % kPolicies. They name an existing
        // proxy only because 40 is a multiple of 8: rule 43 gives "US 0003 Premium", which is
        // proxy 3. Keep that property, and kPolicies no larger than kProxies, when changing the
        // constants.
        const std::string policy = i % kPolicies == 0 ? std::string("DIRECT")
                                                      : fmt::format("{} {:04} Premium", kRegions[i % 8], i % kPolicies);
        // Of every 20 rules, one is GEOIP, one PROCESS-NAME, two DOMAIN-KEYWORD, four DOMAIN and
        // twelve DOMAIN-SUFFIX.
        switch (i % 20) {
            case 0:
                text += fmt::format("GEOIP,C{},{}\n", i % 250, policy);
                break;
            case 1:
                text += fmt::format("PROCESS-NAME,app-{}-helper,{}\n", i, policy);
                break;
            case 2:
            case 3:
                text += fmt::format("DOMAIN-KEYWORD,keyword{}track,{}\n", i, policy);
                break;
            case 4:
            case 5:
            case 6:
            case 7:
                text += fmt::format("DOMAIN,api{}.service-{}.example.com,{}\n", i, i % 97, policy);
                break;
            default:
                text += fmt::format("DOMAIN-SUFFIX,cdn{}.content-{}.example.org,{}\n", i, i % 89, policy);
                break;
        }
    }
    text += "FINAL,DIRECT\n";
    return text;
}

void BM_ImportLargeProfile(benchmark::State& state) {
    common::log::set_level(common::log::Level::Warn);
    const std::string profile = large_profile();
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory for each iteration, so that no import meets the rows of the one before.
        // It is declared before the store and so destroyed after it.
        testing_support::TempDir dir;
        auto store = vpn_config::ConfigManager::open(dir.path());
        if (!store) std::abort();
        state.ResumeTiming();
        auto imported = store->add_config("Large", profile);
        if (!imported) {
            state.SkipWithError(imported.error().what().c_str());
            // Leaves before the counters are set, so a failed import reports the error and no
            // sizes.
            return;
        }
        state.PauseTiming();
        // Overwritten in each iteration; the counter shows the size after the last import.
        bytes = std::filesystem::file_size(dir.path() / "vpn.db");
        state.ResumeTiming();
    }
    state.counters["store_bytes"] = static_cast<double>(bytes);
    state.counters["profile_bytes"] = static_cast<double>(profile.size());
}

// The fixed count replaces the library's own choice of how often to repeat the import.
BENCHMARK(BM_ImportLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
