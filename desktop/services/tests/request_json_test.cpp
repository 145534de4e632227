// The exact text of every request the desktop core sends, and the helper reads each back
// into the request that was written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/services/request_json.hpp"
#include "desktop_helper_ipc/json.hpp"

namespace desktop {
namespace {

using R = HelperRequest;
using vpn_config::RuleType;

// Pins the JSON text of requests byte for byte and then proves that the helper understands it.
// Each case pairs a request with its expected text; the encoder's output is compared with that
// text, and the same output goes through the helper's reader, which must return an equal request.
// Along the way the test marks which command variants it has met, and a last loop fails for a
// command name without a case.
TEST(RequestJson, EveryCommandHasItsGoldenText) {
    struct Case {
        HelperRequest request;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{R::Ping{}}, R"({"command":"ping"})"},
        {{R::ProtocolVersion{}}, R"({"command":"protocol_version"})"},
        {{R::Snapshot{}}, R"({"command":"snapshot"})"},
        {{R::ImportProfile{"My \"home\"", "file:///home/u/Surge/a b.conf"}},
         R"({"command":"import_profile","name":"My \"home\"","url":"file:///home/u/Surge/a b.conf"})"},
        {{R::RefreshProfiles{}}, R"({"command":"refresh_profiles"})"},
        {{R::RefreshRuleSets{}}, R"({"command":"refresh_rule_sets"})"},
        {{R::DeleteProfile{-9223372036854775807ll - 1}},
         R"({"command":"delete_profile","profile_id":-9223372036854775808})"},
        {{R::AssignRulesetProxy{3, 9223372036854775807}},
         R"({"command":"assign_ruleset_proxy","ruleset_id":3,"proxy_id":9223372036854775807})"},
        {{R::AddRuleset{"流媒体 😀"}}, "{\"command\":\"add_ruleset\",\"name\":\"流媒体 😀\"}"},
        {{R::ImportRuleset{"C:\\rules\\ads", "https://rules.example.test/ads.list?x=1&y=/z"}},
         R"({"command":"import_ruleset","name":"C:\\rules\\ads","url":"https://rules.example.test/ads.list?x=1&y=/z"})"},
        {{R::AddCustomRule{7, RuleType::DomainSuffix, "line\nfeed\ttab\r\b\f\x01\x1f\x7f", 12}},
         "{\"command\":\"add_custom_rule\",\"ruleset_id\":7,\"rule_type\":\"DomainSuffix\","
         "\"rule\":\"line\\nfeed\\ttab\\r\\b\\f\\u0001\\u001f\x7f\",\"proxy_id\":12}"},
        {{R::AddCustomRule{7, RuleType::GeoIP, "CN", std::nullopt}},
         R"({"command":"add_custom_rule","ruleset_id":7,"rule_type":"GeoIP","rule":"CN","proxy_id":null})"},
        {{R::DeleteCustomRule{0}}, R"({"command":"delete_custom_rule","rule_id":0})"},
        {{R::SetNoProxyEntries{{"localhost", "*.lan", "\"q\"", "é"}}},
         "{\"command\":\"set_no_proxy_entries\",\"values\":[\"localhost\",\"*.lan\",\"\\\"q\\\"\",\"é\"]}"},
        {{R::TestProxyLatencies{}}, R"({"command":"test_proxy_latencies"})"},
        {{R::SetSystemProxy{true}}, R"({"command":"set_system_proxy","enabled":true})"},
        {{R::StartTun{}}, R"({"command":"start_tun"})"},
        {{R::StopTun{}}, R"({"command":"stop_tun"})"},
        {{R::Status{}}, R"({"command":"status"})"},
        {{R::NetworkChanged{}}, R"({"command":"network_changed"})"},
        {{R::ReloadConfig{}}, R"({"command":"reload_config"})"},
        {{R::TrafficStats{}}, R"({"command":"traffic_stats"})"},
        {{R::Connections{}}, R"({"command":"connections"})"},
        {{R::FakeDnsCount{}}, R"({"command":"fake_dns_count"})"},
        {{R::FakeDns{}}, R"({"command":"fake_dns"})"},
        {{R::DnsServers{}}, R"({"command":"dns_servers"})"},
        // Further forms of the commands with fields.
        {{R::SetSystemProxy{false}}, R"({"command":"set_system_proxy","enabled":false})"},
        {{R::SetNoProxyEntries{{}}}, R"({"command":"set_no_proxy_entries","values":[]})"},
        {{R::AddCustomRule{1, RuleType::Domain, "", 0}},
         R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":"Domain","rule":"","proxy_id":0})"},
        {{R::AddCustomRule{1, RuleType::DomainKeyword, "ad", -1}},
         R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":"DomainKeyword","rule":"ad","proxy_id":-1})"},
        {{R::AddCustomRule{1, RuleType::ProcessName, "Google Chrome", std::nullopt}},
         R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":"ProcessName","rule":"Google Chrome","proxy_id":null})"},
    };
    // One flag for each entry of kCommandNames, indexed by the position of the command in the
    // variant. The name table therefore has to keep the order and length of the variant's
    // alternatives, or flags and names would no longer match.
    std::vector<bool> seen(std::size(desktop_helper_ipc::kCommandNames));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Several cases may share a command; setting the flag again changes nothing.
        seen[c.request.command.index()] = true;
        EXPECT_EQ(encode_request(c.request), c.json);
        auto read = desktop_helper_ipc::read_request(encode_request(c.request));
        // Here ASSERT sits in the test body itself, so a request that can't be read ends the whole
        // test, including the remaining cases and the coverage loop.
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(*read, c.request);
    }
    // A command added to the table without a golden text leaves its flag false and is reported
    // here by name.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i]) << "no golden text for " << desktop_helper_ipc::kCommandNames[i];
    }
}

}  // namespace
}  // namespace desktop
