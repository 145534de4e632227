// The exact text of every request and of a reply with every key. The other program reads
// these bytes, so key order, null handling, escaping and base64 are pinned here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_helper_ipc/json.hpp"

namespace desktop_helper_ipc {
namespace {

using R = HelperRequest;

// The text is used in both directions: as what the writer must produce and as what the reader is
// given.
struct RequestCase {
    HelperRequest request;
    std::string json;
};

// Built by a plain function: as the initializer of a static, GCC first tries to evaluate the
// whole table as a constant (vector and string are constexpr), which takes minutes.
std::vector<RequestCase> make_request_cases() {
    // In each row the outer braces make the RequestCase and the next pair the HelperRequest around
    // its variant alternative. 9223372036854775807 is the largest signed 64-bit id and has to come
    // through digit for digit; the -7 row does the same for a negative id. An absent proxy_id is
    // written as null, not left out. In the escaping row the spaces after \x1f and \x7f matter: a
    // hex escape takes in as many hex digits as follow it.
    std::vector<RequestCase> cases = {
        {{R::Ping{}}, R"({"command":"ping"})"},
        {{R::ProtocolVersion{}}, R"({"command":"protocol_version"})"},
        {{R::Snapshot{}}, R"({"command":"snapshot"})"},
        {{R::ImportProfile{"Home", "https://sub.example.test/profile?token=a/b"}},
         R"({"command":"import_profile","name":"Home","url":"https://sub.example.test/profile?token=a/b"})"},
        {{R::RefreshProfiles{}}, R"({"command":"refresh_profiles"})"},
        {{R::RefreshRuleSets{}}, R"({"command":"refresh_rule_sets"})"},
        {{R::DeleteProfile{-7}}, R"({"command":"delete_profile","profile_id":-7})"},
        {{R::AssignRulesetProxy{2, 9223372036854775807}},
         R"({"command":"assign_ruleset_proxy","ruleset_id":2,"proxy_id":9223372036854775807})"},
        // Escaping: quote, backslash, the five short escapes, other control characters as
        // lower-case \u00xx; solidus, DEL and non-ASCII text unescaped.
        {{R::AddRuleset{"q\" b\\ \b\f\n\r\t \x01\x1f / \x7f é"}},
         "{\"command\":\"add_ruleset\",\"name\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \x7f é\"}"},
        {{R::ImportRuleset{"Ads", "file:///home/u/ads.list"}},
         R"({"command":"import_ruleset","name":"Ads","url":"file:///home/u/ads.list"})"},
        {{R::AddCustomRule{3, RuleType::DomainSuffix, "example.test", 5}},
         R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":"DomainSuffix","rule":"example.test","proxy_id":5})"},
        {{R::AddCustomRule{3, RuleType::ProcessName, "curl", std::nullopt}},
         R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":"ProcessName","rule":"curl","proxy_id":null})"},
        {{R::DeleteCustomRule{12}}, R"({"command":"delete_custom_rule","rule_id":12})"},
        {{R::SetNoProxyEntries{{"localhost", "*.lan"}}},
         R"({"command":"set_no_proxy_entries","values":["localhost","*.lan"]})"},
        {{R::SetNoProxyEntries{{}}}, R"({"command":"set_no_proxy_entries","values":[]})"},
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
    };
    return cases;
}

// The table is built on the first call and kept until the program ends, so the reference stays
// valid.
const std::vector<RequestCase>& request_cases() {
    static const std::vector<RequestCase> cases = make_request_cases();
    return cases;
}

TEST(HelperJsonGolden, EveryRequestHasItsExactTextAndReadsBack) {
    std::vector<bool> commands_seen(std::size(kCommandNames));
    for (const auto& c : request_cases()) {
        SCOPED_TRACE(c.json);
        // The variant's index serves as a position in kCommandNames, so the names must stand in
        // the same order as the variant's alternatives, one for each.
        commands_seen[c.request.command.index()] = true;
        EXPECT_EQ(write_request(c.request), c.json);
        // Reads the pinned text rather than the writer's output, so a change made alike to writer
        // and reader still shows.
        auto read = read_request(c.json);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(*read, c.request);
    }
    // A command that is in kCommandNames but has no row in make_request_cases leaves its flag
    // false and is reported here by name.
    for (std::size_t i = 0; i < commands_seen.size(); ++i) {
        EXPECT_TRUE(commands_seen[i]) << "no golden text for " << kCommandNames[i];
    }
}

// Sets all 19 keys of a reply. A new key has to be added both here and to kReplyWithEveryKey, or
// the test no longer covers it.
HelperResponse reply_with_every_key() {
    // The order of these calls has no bearing on the text: protocol_version is assigned after the
    // chain, yet comes third in the output. The four byte lists hold 3, 4, 1 and 2 bytes, so
    // base64 is seen with no padding, with two signs and with one.
    auto reply =
        HelperResponse::success("snapshot")
            .with_status({true, false, true, "tun0"})
            .with_traffic_stats({0x00, 0x00, 0x00})
            .with_connections({0xff, 0xfe, 0xfd, 0xfc})
            .with_fake_dns({0x00})
            .with_dns_servers({"192.0.2.53:53", "[2001:db8::1]:53"})
            .with_snapshot(
                {{4, "Sub", ProfileKind::Profile, "https://sub.example.test/p", "2026-12-17 01:02:03", 2}},
                {{1, "Default", std::nullopt, 0}, {7, "Ads", "https://rules.example.test/ads.list", 1200}},
                {{1, "Default", 9, "HK 01"}},
                {{1, "Direct", ProxyProtocol::Direct, ProxyOrigin::BuiltIn, std::nullopt, std::nullopt, std::nullopt},
                 {9, "HK 01", ProxyProtocol::Shadowsocks, ProxyOrigin::Profile, 4, "hk.example.test", 65535}},
                {{2, 1, "Default", RuleType::GeoIP, "CN"}},
                {{1, "localhost"}})
            .with_proxy_latencies({0x01, 0x02})
            .with_imported_profile({4, "Sub"});
    reply.protocol_version = kProtocolVersion;
    // The largest unsigned 64-bit value; a detour through a signed integer or a double would
    // change it.
    reply.fake_dns_count = 18446744073709551615ULL;
    reply.refreshed_count = 3;
    // The smallest signed 64-bit value. It is put together by subtraction because
    // 9223372036854775808 doesn't fit in long long, and a minus sign would be applied only after
    // the literal is read.
    reply.rule_id = -9223372036854775807LL - 1;
    return reply;
}

// The connections bytes ff fe fd split into the 6-bit groups 63, 63, 59, 61, which are //79; the
// fc left over becomes /A==. Inside a row an absent value is written as null, as with
// rule_subscribe_url, host and port here, whereas an absent key of the reply itself is left out.
// Port 65535 is the largest that 16 bits hold.
constexpr const char* kReplyWithEveryKey =
    R"({"ok":true,"message":"snapshot","protocol_version":2,)"
    R"("status":{"running":true,"http_proxy_running":false,"system_proxy_enabled":true,"device_name":"tun0"},)"
    R"("traffic_stats":"AAAA","connections":"//79/A==","fake_dns_count":18446744073709551615,"fake_dns":"AA==",)"
    R"("dns_servers":["192.0.2.53:53","[2001:db8::1]:53"],)"
    R"("profiles":[{"id":4,"name":"Sub","kind":"Profile","subscribe_url":"https://sub.example.test/p",)"
    R"("updated_at":"2026-12-17 01:02:03","proxy_count":2}],)"
    R"("rulesets":[{"id":1,"name":"Default","rule_subscribe_url":null,"rule_count":0},)"
    R"({"id":7,"name":"Ads","rule_subscribe_url":"https://rules.example.test/ads.list","rule_count":1200}],)"
    R"("selections":[{"ruleset_id":1,"ruleset_name":"Default","proxy_id":9,"proxy_name":"HK 01"}],)"
    R"("proxies":[{"id":1,"name":"Direct","protocol":"Direct","origin":"BuiltIn","profile_id":null,"host":null,"port":null},)"
    R"({"id":9,"name":"HK 01","protocol":"Shadowsocks","origin":"Profile","profile_id":4,"host":"hk.example.test","port":65535}],)"
    R"("custom_rules":[{"id":2,"ruleset_id":1,"ruleset_name":"Default","rule_type":"GeoIP","rule":"CN"}],)"
    R"("no_proxy_entries":[{"id":1,"value":"localhost"}],)"
    R"("proxy_latencies":"AQI=","imported_profile":{"id":4,"name":"Sub"},"refreshed_count":3,)"
    R"("rule_id":-9223372036854775808})";

TEST(HelperJsonGolden, ReplyWithEveryKeyHasItsExactTextAndReadsBack) {
    auto reply = reply_with_every_key();
    EXPECT_EQ(write_response(reply), kReplyWithEveryKey);
    // Parses the literal, not the text just written, so the reader is held to the pinned bytes on
    // its own.
    auto read = read_response(kReplyWithEveryKey);
    ASSERT_TRUE(read.has_value()) << read.error().what();
    EXPECT_EQ(*read, reply);
}

// Absent and empty are different states of a reply, and both directions have to keep them apart.
TEST(HelperJsonGolden, AbsentItemsAreLeftOutAndEmptyOnesWritten) {
    struct Case {
        const char* name;
        HelperResponse reply;
        const char* json;
    };
    // The {} arguments make empty values that still count as present, so they come out as [] and,
    // for the traffic_stats bytes, as an empty string. An absent device_name in a status is left
    // out, unlike the absent values in list rows, which are written as null.
    const Case cases[] = {
        {"base reply", HelperResponse::failure("failed to encode helper response"),
         R"({"ok":false,"message":"failed to encode helper response"})"},
        {"status without a device",
         HelperResponse::success("ok").with_status({false, true, false, std::nullopt}),
         R"({"ok":true,"message":"ok","status":{"running":false,"http_proxy_running":true,"system_proxy_enabled":false}})"},
        {"empty lists and an empty message",
         HelperResponse::success("snapshot").with_snapshot({}, {}, {}, {}, {}, {}).with_traffic_stats({}),
         R"({"ok":true,"message":"snapshot","traffic_stats":"","profiles":[],"rulesets":[],"selections":[],)"
         R"("proxies":[],"custom_rules":[],"no_proxy_entries":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_response(c.reply), c.json);
        auto read = read_response(c.json);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        // Comparing whole replies catches a reader that turns a left-out key into an empty list,
        // or [] into an absent one.
        EXPECT_EQ(*read, c.reply);
    }
}

}  // namespace
}  // namespace desktop_helper_ipc
