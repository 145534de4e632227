// The reply writer: key order, what is left out, records, byte fields and string escapes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_helper/codec/codec.hpp"

namespace desktop_helper {
namespace {

// Starts from an empty string because the writer appends, so the result is exactly one reply.
std::string written(const HelperResponse& response) {
    std::string out;
    write_helper_response(response, out);
    return out;
}

// Two kinds of absence are told apart. An unset key of the reply, or an unset device name in the
// status, is left out, while an unset field of a proxy record is written as null.
TEST(HelperResponseWriter, WritesPresentKeysInOrderAndRecordsWithNulls) {
    using vpn_config::ProxyOrigin;
    using vpn_config::ProxyProtocol;
    HelperResponse proxies = HelperResponse::success("m");
    // The first record leaves its last three fields unset and must show three nulls; the second
    // sets them all.
    proxies.proxies = {{{1, "D", ProxyProtocol::Direct, ProxyOrigin::BuiltIn, std::nullopt, std::nullopt, std::nullopt},
                        {2, "T", ProxyProtocol::Trojan, ProxyOrigin::Manual, 4, "h", 443}}};
    // Sets all the optional keys in one reply, so the expected text also fixes their order.
    HelperResponse every = HelperResponse::failure("all").with_status({true, false, true, "tun0"});
    every.protocol_version = 2;
    // An empty byte field is still present and is written as "", not left out. Byte fields are
    // written in padded base64: three zero bytes give "AAAA" and a single one gives "AA==".
    every.traffic_stats = desktop_helper_ipc::MessageBytes{};
    every.connections = desktop_helper_ipc::MessageBytes{0, 0, 0};
    // The largest uint64 value, which would lose digits if it passed through a double.
    every.fake_dns_count = 18446744073709551615ULL;
    every.fake_dns = desktop_helper_ipc::MessageBytes{0};
    every.dns_servers = std::vector<std::string>{"127.0.0.1:53"};
    // Makes the list present but empty, which must be written as [] and not be left out as an
    // unset one is.
    every.profiles.emplace();
    every.rulesets.emplace();
    every.selections.emplace();
    every.proxies.emplace();
    every.custom_rules.emplace();
    every.no_proxy_entries.emplace();
    // These two bytes split into the 6-bit values 62, 63 and 60, giving "+/8=", which pins the
    // standard alphabet with + and / over the URL-safe one.
    every.proxy_latencies = desktop_helper_ipc::MessageBytes{0xfb, 0xff};
    every.imported_profile = vpn_config::ImportedProfile{5, "p"};
    every.refreshed_count = 3;
    every.rule_id = -9;
    struct Case {
        HelperResponse response;
        std::string json;
    };
    const std::vector<Case> cases = {
        {HelperResponse::success("ok"), R"({"ok":true,"message":"ok"})"},
        {HelperResponse::success("s").with_status({false, true, false, std::nullopt}),
         R"({"ok":true,"message":"s","status":{"running":false,"http_proxy_running":true,"system_proxy_enabled":false}})"},
        {proxies,
         R"({"ok":true,"message":"m","proxies":[{"id":1,"name":"D","protocol":"Direct","origin":"BuiltIn",)"
         R"("profile_id":null,"host":null,"port":null},{"id":2,"name":"T","protocol":"Trojan","origin":"Manual",)"
         R"("profile_id":4,"host":"h","port":443}]})"},
        {every,
         R"({"ok":false,"message":"all","protocol_version":2,"status":{"running":true,"http_proxy_running":false,)"
         R"("system_proxy_enabled":true,"device_name":"tun0"},"traffic_stats":"","connections":"AAAA",)"
         R"("fake_dns_count":18446744073709551615,"fake_dns":"AA==","dns_servers":["127.0.0.1:53"],"profiles":[],)"
         R"("rulesets":[],"selections":[],"proxies":[],"custom_rules":[],"no_proxy_entries":[],)"
         R"("proxy_latencies":"+/8=","imported_profile":{"id":5,"name":"p"},"refreshed_count":3,"rule_id":-9})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.response), c.json);
    }
}

TEST(HelperResponseWriter, StringsEscapeQuotesReverseSolidiAndControlBytesOnly) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"a\tb\x01", R"("a\tb\u0001")"},
        {"\"\\/", R"("\"\\/")"},
        {"\b\f\n\r\x1f\x7f", "\"\\b\\f\\n\\r\\u001f\x7f\""},
        {"é 中", "\"é 中\""},
    };
    for (const auto& c : cases) {
        std::string literal;
        write_json_string(c.text, literal);
        EXPECT_EQ(literal, c.literal);
        // The reply writer renders a message by the same rule.
        EXPECT_EQ(written(HelperResponse::success(c.text)), R"({"ok":true,"message":)" + c.literal + "}");
    }
}

TEST(HelperVersion, NamesVersionBuildAndCommit) {
    std::string text = version::full_version();
    EXPECT_TRUE(text.starts_with("0.2.0 (build 407, ")) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
    // The text must be longer than the same text with an empty commit, so some commit id is
    // required, whatever it is; the fallback "unknown" is enough.
    EXPECT_GT(text.size(), std::string("0.2.0 (build 407, )").size());
}

}  // namespace
}  // namespace desktop_helper
