// A Surge profile or rule list is a user's file or a subscription's body: any bytes go through
// the proxy and rule import into a real database, inside a transaction that is rolled back.
// The remote lists a profile names get the same bytes as their body; nothing is downloaded.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "vpn_config/database/database.hpp"
#include "vpn_config/database/surge_proxy_import.hpp"
#include "vpn_config/database/surge_rule_import.hpp"

namespace {

using namespace vpn_config::configuration;

vpn_config::sqlite::Connection& database() {
    static vpn_config::sqlite::Connection connection = [] {
        // The import's own warnings would drown the fuzzer's output.
        spdlog::set_level(spdlog::level::off);
        char dir[] = "/tmp/surge-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        auto opened = vpn_config::init_db(dir);
        if (!opened) std::abort();
        return std::move(*opened);
    }();
    return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vpn_config::sqlite::Connection& connection = database();
    auto transaction = vpn_config::sqlite::Transaction::begin(connection);
    if (!transaction) std::abort();
    (void)proxy::parse_surge_proxies(text);
    auto profile = proxy::ProxyFetcher::update_db_in_transaction(
        connection, proxy::ProxyFetcher::new_profile("fuzz", ""), text);
    // The rules go in whether or not the proxies did; the transaction defers its key checks.
    const std::int64_t profile_id = profile ? *profile : 1;
    for (const auto source : {rule::ProfileSource::Download, rule::ProfileSource::LocalFile}) {
        auto rules = rule::parse_surge_profile_rules(text, source);
        for (auto& list : rules.remote_lists) list.content = std::string(text);
        (void)rule::write_surge_profile_rules(connection, profile_id, rules);
    }
    (void)rule::add_ruleset_content(text, 1, connection);
    return 0;  // the transaction rolls back
}
