// Calls from several threads on one configuration directory share nothing but the
// database, whose locking serialises their writes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop_config_service/handle_request.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop_config_service {
namespace {

using desktop_helper_ipc::HelperRequest;
using R = HelperRequest;

TEST(ConfigServiceConcurrency, ThreadsWritingAndReadingOneStoreAllSucceed) {
    testing_support::TempDir dir;
    const auto config_dir = dir.path() / "config";
    // Create the store first so the threads do not race on its first migration.
    ASSERT_TRUE(handle_request(config_dir, HelperRequest{R::Snapshot{}})->ok);

    constexpr int kThreads = 4;
    constexpr int kRulesPerThread = 10;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRulesPerThread; ++i) {
                auto rule = "rule-" + std::to_string(t) + "-" + std::to_string(i) + ".example";
                auto added = handle_request(config_dir, HelperRequest{R::AddCustomRule{1, vpn_config::RuleType::Domain, rule, std::nullopt}});
                auto listed = handle_request(config_dir, HelperRequest{R::Snapshot{}});
                if (!added || !added->ok || !listed || !listed->ok) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    auto snapshot = handle_request(config_dir, HelperRequest{R::Snapshot{}});
    ASSERT_TRUE(snapshot && snapshot->ok);
    EXPECT_EQ(snapshot->custom_rules->size(), static_cast<size_t>(kThreads * kRulesPerThread));
}

}  // namespace
}  // namespace desktop_config_service
