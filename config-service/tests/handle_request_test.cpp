// The configuration commands answered against a real store in a temporary directory; the
// helper's commands are declined without touching the directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop_config_service/handle_request.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop_config_service {
namespace {

using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using vpn_config::ConfigManager;
using vpn_config::RuleType;
using R = HelperRequest;

// Each test gets its own temporary directory, sends commands through answer() and then looks at
// the result through a newly opened store() handle, so the assertions see what a command left on
// disk and not the state of the handle that wrote it.
class ConfigServiceTest : public ::testing::Test {
protected:
    // An absent reply is recorded as a test failure, yet a failure response is still returned: the
    // calling test can go on comparing instead of throwing on an empty optional.
    HelperResponse answer(HelperRequest::Command command) {
        auto reply = handle_request(config_dir_, HelperRequest{std::move(command)});
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(HelperResponse::failure("no reply"));
    }

    // A second handle on the same store, to check what a command left behind.
    ConfigManager store() { return ConfigManager::open(config_dir_).value(); }

    // Writes content under the test's directory and returns its URL. The stream is a temporary, so
    // it is flushed and closed at the end of its statement, before the URL is used. Reusing a name
    // replaces the earlier file.
    std::string file_url(const std::string& name, const std::string& content) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return "file://" + path.string();
    }

    // A subscription with two proxies, its own rules and one remote rule list.
    std::string subscription() {
        // The rule list has to be written first, because its URL becomes part of the profile text
        // below.
        const std::string rule_list = file_url("ads.list", "DOMAIN-SUFFIX,ads.example\nDOMAIN-KEYWORD,tracker\n");
        return file_url("profile.conf",
                        "[Proxy]\n"
                        "HK = ss, hk.example.test, 8388, encrypt-method=aes-128-gcm, password=pw\n"
                        "JP = trojan, jp.example.test, 443, password=tp\n"
                        "\n"
                        "[Rule]\n"
                        "DOMAIN-SUFFIX,video.example,HK\n"
                        "RULE-SET," + rule_list + ",JP\n"
                        "FINAL,DIRECT\n");
    }

    // Ids are handed out by the store, so tests find a proxy by the name used in subscription().
    std::int64_t proxy_id(const std::string& name) {
        const auto proxies = store().list_proxies().value();
        for (const auto& proxy : proxies) {
            if (proxy.name == name) return proxy.id;
        }
        // ADD_FAILURE does not leave the function, so a value must still be returned; -1 lets the
        // test run on with the failure already recorded.
        ADD_FAILURE() << "no proxy " << name;
        return -1;
    }

    // The proxy selected for a rule set, if any.
    std::optional<std::int64_t> selected_proxy(std::int64_t ruleset_id) {
        const auto selections = store().list_selections().value();
        // A rule set without a selection is a normal outcome here, kept apart from a lookup that
        // finds a proxy id.
        auto found = std::find_if(selections.begin(), selections.end(),
                                  [&](const auto& selection) { return selection.ruleset_id == ruleset_id; });
        if (found == selections.end()) return std::nullopt;
        return found->proxy_id;
    }

    // dir_ must stay declared before config_dir_, since members are initialised in declaration
    // order and the second path is built from the first. Nothing here creates the "config"
    // directory itself, which the declined-command test relies on.
    testing_support::TempDir dir_;
    std::filesystem::path config_dir_ = dir_.path() / "config";
};

TEST_F(ConfigServiceTest, HelperCommandsAreDeclinedWithoutTouchingTheDirectory) {
    const std::vector<HelperRequest::Command> helper_commands = {
        R::Ping{},          R::ProtocolVersion{}, R::TestProxyLatencies{}, R::SetSystemProxy{true},
        R::StartTun{},      R::StopTun{},         R::Status{},             R::NetworkChanged{},
        R::ReloadConfig{},  R::TrafficStats{},    R::Connections{},        R::FakeDnsCount{},
        R::FakeDns{},       R::DnsServers{},
    };
    // The directory is checked after each command, so the trace names the very command that
    // created it.
    for (const auto& command : helper_commands) {
        HelperRequest request{command};
        SCOPED_TRACE(std::string(command_name(request)));
        EXPECT_FALSE(handle_request(config_dir_, request).has_value());
        EXPECT_FALSE(std::filesystem::exists(config_dir_));
    }
}

TEST_F(ConfigServiceTest, SnapshotListsTheWholeStoreButOnlySubscriptionProfiles) {
    // The store is filled so that profiles, proxies, custom rules and no-proxy entries all have
    // something to show; comparing empty lists would prove little.
    ASSERT_TRUE(answer(R::ImportProfile{"Sub", subscription()}).ok);
    // Added directly as a configuration text with no URL, so it contributes the proxy L without
    // becoming a subscription profile.
    ASSERT_TRUE(store().add_config("Local", "[Proxy]\nL = trojan, l.example.test, 443, password=p\n").has_value());
    ASSERT_TRUE(store().add_custom_rule(1, RuleType::Domain, "a.example").has_value());
    ASSERT_TRUE(store().set_no_proxy_entries({"localhost"}).has_value());

    auto check = store();
    // The expected reply is put together from the store's own lists, so the comparison covers ids
    // and order without spelling them out.
    auto expected = HelperResponse::success("snapshot")
                        .with_snapshot(check.list_profiles().value(), check.list_rulesets().value(),
                                       check.list_selections().value(), check.list_proxies().value(),
                                       check.list_custom_rules().value(), check.list_no_proxy_entries().value());
    auto reply = answer(R::Snapshot{});
    EXPECT_EQ(reply, expected);
    // This has to be an ASSERT: front() on an empty list in the next check would be undefined.
    ASSERT_EQ(reply.profiles->size(), 1u);
    EXPECT_EQ(reply.profiles->front().name, "Sub");
    EXPECT_EQ(check.list_configs().value().size(), 1u);  // "Local" exists, but is not listed
    EXPECT_EQ(reply.proxies->size(), 4u);                 // Direct, HK, JP, L
    EXPECT_FALSE(reply.custom_rules->empty());
    EXPECT_FALSE(reply.no_proxy_entries->empty());
}

TEST_F(ConfigServiceTest, SnapshotOfAStoreThatCannotBeListedFailsWithTheStoreError) {
    // One list has content that can still be read, so the comparison at the end also shows that a
    // failed snapshot carries no partial lists.
    ASSERT_TRUE(store().set_no_proxy_entries({"localhost"}).has_value());
    // A custom rule with a type no reader knows makes listing the custom rules fail.
    ASSERT_TRUE(store()
                    .connection()
                    .exec("INSERT INTO custom_rules (ruleset_id, rule_type, rule) VALUES (1, 9, 'x')")
                    .has_value());
    // The error text is taken from the store itself, which ties the reply to the store's message
    // without fixing its wording here.
    auto expected_error = store().list_custom_rules();
    ASSERT_FALSE(expected_error.has_value());

    EXPECT_EQ(answer(R::Snapshot{}), HelperResponse::failure(expected_error.error().what()));
}

TEST_F(ConfigServiceTest, StoreThatCannotBeOpenedFailsEveryCommand) {
    // A regular file standing where the directory should be makes opening the store fail.
    std::ofstream(config_dir_) << "not a directory";
    auto open_error = ConfigManager::open(config_dir_);
    ASSERT_FALSE(open_error.has_value());
    const std::string error = open_error.error().what();

    // The arguments name files and ids that do not exist, but that must not matter: opening the
    // store comes first, so the expected reply is the open error and not a complaint about an
    // argument.
    const std::vector<HelperRequest::Command> commands = {
        R::ImportProfile{"A", "file:///nonexistent"}, R::RefreshProfiles{}, R::RefreshRuleSets{},
        R::DeleteProfile{1}, R::AssignRulesetProxy{1, 1}, R::AddRuleset{"A"},
        R::ImportRuleset{"A", "file:///nonexistent"}, R::AddCustomRule{1, RuleType::Domain, "a", 1},
        R::DeleteCustomRule{1}, R::SetNoProxyEntries{{"a"}},
    };
    // Snapshot puts a prefix before the open error, while the commands in the loop below pass the
    // bare text on.
    EXPECT_EQ(answer(R::Snapshot{}), HelperResponse::failure("Failed to open config: " + error));
    for (const auto& command : commands) {
        SCOPED_TRACE(std::string(command_name(HelperRequest{command})));
        EXPECT_EQ(answer(command), HelperResponse::failure(error));
    }
}

TEST_F(ConfigServiceTest, ProfileCommandsAnswerWithTheirItems) {
    // The name is carried unchanged, blanks included.
    auto imported = answer(R::ImportProfile{" Sub ", subscription()});
    // The id is read back from the store because the import reply has to carry the id that was
    // actually assigned.
    auto profiles = store().list_profiles().value();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(imported, HelperResponse::success("Profile imported").with_imported_profile({profiles[0].id, " Sub "}));

    auto refreshed = HelperResponse::success("Profiles refreshed");
    refreshed.refreshed_count = 1;
    EXPECT_EQ(answer(R::RefreshProfiles{}), refreshed);

    auto rule_sets_refreshed = HelperResponse::success("Rule sets refreshed");
    // The expected count comes from running the refresh on the store directly. The command then
    // refreshes the same unchanged list again and must report the same number.
    rule_sets_refreshed.refreshed_count = store().refresh_rulesets().value();
    EXPECT_EQ(rule_sets_refreshed.refreshed_count, 1u);  // the profile's remote rule list
    EXPECT_EQ(answer(R::RefreshRuleSets{}), rule_sets_refreshed);

    EXPECT_EQ(answer(R::DeleteProfile{profiles[0].id}), HelperResponse::success("Profile deleted"));
    EXPECT_TRUE(store().list_profiles().value().empty());
}

TEST_F(ConfigServiceTest, RuleSetCommandsAnswerAndChangeTheStore) {
    EXPECT_EQ(answer(R::AddRuleset{"Mine"}), HelperResponse::success("Ruleset added"));
    // Two rule lines in this file are what the rule_count of 2 below comes from.
    const std::string list = file_url("mine.list", "DOMAIN,one.example\nDOMAIN,two.example\n");
    EXPECT_EQ(answer(R::ImportRuleset{"Listed", list}), HelperResponse::success("Ruleset imported"));
    auto rulesets = store().list_rulesets().value();
    // Two of the four rule sets are there before the test adds its own, so "Mine" and "Listed"
    // follow at indexes 2 and 3.
    ASSERT_EQ(rulesets.size(), 4u);
    EXPECT_EQ(rulesets[2].name, "Mine");
    EXPECT_EQ(rulesets[3].name, "Listed");
    EXPECT_EQ(rulesets[3].rule_count, 2);

    // The import supplies a real proxy to assign. The rulesets vector was read before it, so rule
    // sets brought in by the profile do not shift the indexes used below.
    ASSERT_TRUE(answer(R::ImportProfile{"Sub", subscription()}).ok);
    const auto hk = proxy_id("HK");
    EXPECT_EQ(answer(R::AssignRulesetProxy{rulesets[2].id, hk}), HelperResponse::success("Ruleset proxy assigned"));
    EXPECT_EQ(selected_proxy(rulesets[2].id), hk);

    EXPECT_EQ(answer(R::SetNoProxyEntries{{" LocalHost ", "*.lan"}}), HelperResponse::success("No proxy entries saved"));
    EXPECT_EQ(store().list_no_proxy_entries().value().size(), 2u);
}

TEST_F(ConfigServiceTest, CustomRulesAreTrimmedAndMaySelectAProxy) {
    ASSERT_TRUE(answer(R::ImportProfile{"Sub", subscription()}).ok);
    const auto hk = proxy_id("HK");
    const std::int64_t ruleset = store().add_ruleset("Custom").value();

    // With a proxy: the rule is stored trimmed (Unicode white space) and the proxy selected.
    auto added = answer(R::AddCustomRule{ruleset, RuleType::DomainSuffix, "\u3000 example.test\t\n", hk});
    auto rules = store().list_custom_rules().value();
    // ASSERT guards the rules[0] accesses that follow.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].rule, "example.test");
    auto expected = HelperResponse::success("Custom rule added");
    // The success reply must carry the id of the stored rule, which the client needs to delete it
    // later.
    expected.rule_id = rules[0].id;
    EXPECT_EQ(added, expected);
    EXPECT_EQ(selected_proxy(ruleset), hk);

    // Without a proxy: the selection stays as it was.
    EXPECT_TRUE(answer(R::AddCustomRule{ruleset, RuleType::DomainKeyword, "ads", std::nullopt}).ok);
    EXPECT_EQ(selected_proxy(ruleset), hk);

    // The first rule is deleted by its id, so the "ads" rule added after it is the one that
    // remains.
    EXPECT_EQ(answer(R::DeleteCustomRule{rules[0].id}), HelperResponse::success("Custom rule deleted"));
    EXPECT_EQ(store().list_custom_rules().value().size(), 1u);
}

TEST_F(ConfigServiceTest, StoreFailuresBecomeFailureRepliesWithTheStoreText) {
    const std::int64_t ruleset = store().add_ruleset("Custom").value();
    // Counts through a newly opened store on each call, so it can be used before and after a
    // command.
    auto rule_count = [&] { return store().list_custom_rules().value().size(); };

    struct Case {
        HelperRequest::Command command;
        std::string message;
    };
    // Each case pairs a command with the exact store text expected in the reply. The rule set id
    // is a real one, so the two rule cases fail on the rule and not on a missing rule set.
    const std::vector<Case> cases = {
        {R::DeleteProfile{99}, "profile 99 not found"},
        {R::DeleteCustomRule{99}, "custom rule 99 not found"},
        {R::AddRuleset{" "}, "name cannot be empty"},
        {R::ImportProfile{"A", ""}, "subscribe url cannot be empty"},
        {R::ImportRuleset{"", "file:///x"}, "name cannot be empty"},
        // A rule of only white space reaches the store empty, which refuses it.
        {R::AddCustomRule{ruleset, RuleType::Domain, " \u00a0 ", std::nullopt}, "rule cannot be empty"},
        {R::AddCustomRule{ruleset, RuleType::GeoIP, "CN", std::nullopt}, "custom rules do not support geoip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(answer(c.command), HelperResponse::failure(c.message));
    }
    // Neither of the refused custom rules may leave a row behind.
    EXPECT_EQ(rule_count(), 0u);

    // The selection fails after the rule was stored: the failure is reported without a
    // rule id, and the rule stays.
    auto reply = answer(R::AddCustomRule{ruleset, RuleType::Domain, "kept.example", 999});
    EXPECT_FALSE(reply.ok);
    // Just the prefix is checked, as the rest of the message comes from the layer below.
    EXPECT_TRUE(reply.message.starts_with("insert selection failed: ")) << reply.message;
    // Comparing with a failure built from the reply's own message shows that no other item is set,
    // in particular no rule id.
    EXPECT_EQ(reply, HelperResponse::failure(reply.message));
    EXPECT_EQ(rule_count(), 1u);
}

}  // namespace
}  // namespace desktop_config_service
