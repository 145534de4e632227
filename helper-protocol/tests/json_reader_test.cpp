// What the readers accept beyond the writers' own output, and the reason they give for
// everything they refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_helper_ipc/json.hpp"

namespace desktop_helper_ipc {
namespace {

using R = HelperRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives well-formed JSON, so that depth is the one thing wrong with it: a depth of 2 gives [[]].
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The object form goes by key, so order is free and unknown keys are skipped. The array form goes
// by position: the command name first, then the fields in their fixed order.
TEST(HelperRequestReader, AcceptsOtherOrdersExtraKeysNullsAndTheArrayForm) {
    struct Case {
        std::string json;
        HelperRequest expected;
    };
    // A missing proxy_id and a null one both read as nullopt. The profile_id inside "other"
    // belongs to a nested object and must neither count as a duplicate nor replace the outer one.
    // In the add_ruleset row the surrogate pair d83d de00 joins into the single character U+1F600,
    // and \/ reads as a plain slash. In the last row the outer object and 126 arrays make 127 open
    // containers, the deepest nesting accepted.
    const std::vector<Case> cases = {
        {R"({"name":"x","command":"ping"})", {R::Ping{}}},
        {R"({"x":1,"command":"status","y":[1,{"z":null}]})", {R::Status{}}},
        {" \t\r\n{ \"command\" : \"stop_tun\" }\n", {R::StopTun{}}},
        {R"({"rule":"a","proxy_id":null,"rule_type":"Domain","command":"add_custom_rule","ruleset_id":3})",
         {R::AddCustomRule{3, RuleType::Domain, "a", std::nullopt}}},
        {R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":"GeoIP","rule":"CN"})",
         {R::AddCustomRule{3, RuleType::GeoIP, "CN", std::nullopt}}},
        {R"({"command":"delete_profile","profile_id":-1,"other":{"profile_id":"not this one"}})",
         {R::DeleteProfile{-1}}},
        {R"({"command":"add_ruleset","name":"\u00e9\ud83d\ude00\/"})", {R::AddRuleset{"é😀/"}}},
        {R"(["ping"])", {R::Ping{}}},
        {R"(["set_system_proxy",true])", {R::SetSystemProxy{true}}},
        {R"(["add_custom_rule",3,"DomainKeyword","ads",null])",
         {R::AddCustomRule{3, RuleType::DomainKeyword, "ads", std::nullopt}}},
        {R"(["set_no_proxy_entries",["a","b"]])", {R::SetNoProxyEntries{{"a", "b"}}}},
        // Nesting up to the limit is read, also inside a value that is then ignored.
        {R"({"command":"ping","deep":)" + nested_arrays(126) + "}", {R::Ping{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_request(c.json);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(*read, c.expected);
    }
}

// The errors are compared in full, so their wording is part of what the readers promise. "invalid
// type" means the wrong kind of JSON value, "invalid value" a number of the right kind that is out
// of range, and "invalid length" an array with the wrong number of elements.
TEST(HelperRequestReader, RefusesWithTheReason) {
    // Spelled out by hand instead of being built from kCommandNames, so a renamed, reordered or
    // added command fails here until this list follows.
    const std::string all_commands =
        "one of `ping`, `protocol_version`, `snapshot`, `import_profile`, `refresh_profiles`, "
        "`refresh_rule_sets`, `delete_profile`, `assign_ruleset_proxy`, `add_ruleset`, `import_ruleset`, "
        "`add_custom_rule`, `delete_custom_rule`, `set_no_proxy_entries`, `test_proxy_latencies`, "
        "`set_system_proxy`, `start_tun`, `stop_tun`, `status`, `network_changed`, `reload_config`, "
        "`traffic_stats`, `connections`, `fake_dns_count`, `fake_dns`, `dns_servers`";
    struct Case {
        std::string json;
        std::string error;
    };
    // 9223372036854775808 is one over the signed maximum but still fits in 64 unsigned bits, so it
    // is reported as an integer out of range. 18446744073709551616 fits in neither, the JSON
    // library hands it over as a float, and the error becomes one of type. Floats are quoted as
    // they were written, 1e3 and not 1000, and 1.0 is refused though its value is whole. Array
    // lengths leave out the command name: ["import_profile","a"] has length 1. The array form
    // can't drop an optional field either, so add_custom_rule needs all 4.
    const std::vector<Case> cases = {
        {"{}", "missing field `command`"},
        {"[]", "missing field `command`"},
        {R"({"command":"ping","command":"ping"})", "duplicate field `command`"},
        {R"({"command":"Ping"})", "unknown variant `Ping`, expected " + all_commands},
        {R"(["Ping"])", "unknown variant `Ping`, expected " + all_commands},
        {R"({"command":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"command":null})", "invalid type: null, expected variant identifier"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum HelperRequest"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum HelperRequest"},
        {R"({"command":"delete_profile"})", "missing field `profile_id`"},
        {R"({"command":"import_profile","url":"u"})", "missing field `name`"},
        {R"({"command":"delete_profile","profile_id":1,"profile_id":2})", "duplicate field `profile_id`"},
        {R"({"command":"set_system_proxy","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"command":"add_ruleset","name":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"command":"delete_profile","profile_id":1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"command":"delete_profile","profile_id":1e3})", "invalid type: floating point `1e3`, expected i64"},
        {R"({"command":"delete_profile","profile_id":"1"})", "invalid type: string \"1\", expected i64"},
        {R"({"command":"delete_profile","profile_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"command":"delete_profile","profile_id":18446744073709551616})",
         "invalid type: floating point `18446744073709551616`, expected i64"},
        {R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":"domain","rule":"a"})",
         "unknown variant `domain`, expected one of `Domain`, `DomainSuffix`, `DomainKeyword`, `GeoIP`, "
         "`ProcessName`"},
        {R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":1,"rule":"a"})",
         "invalid type: integer `1`, expected enum RuleType"},
        {R"({"command":"add_custom_rule","ruleset_id":1,"rule_type":"Domain","rule":"a","proxy_id":"2"})",
         "invalid type: string \"2\", expected i64"},
        {R"({"command":"set_no_proxy_entries","values":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"command":"set_no_proxy_entries","values":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"(["ping",1])", "invalid length 1, expected unit variant HelperRequest::Ping"},
        {R"(["import_profile","a"])",
         "invalid length 1, expected struct variant HelperRequest::ImportProfile with 2 elements"},
        {R"(["set_system_proxy"])",
         "invalid length 0, expected struct variant HelperRequest::SetSystemProxy with 1 element"},
        {R"(["add_custom_rule",1,"Domain","a"])",
         "invalid length 3, expected struct variant HelperRequest::AddCustomRule with 4 elements"},
        {R"(["assign_ruleset_proxy",1,2,3])",
         "invalid length 3, expected struct variant HelperRequest::AssignRulesetProxy with 2 elements"},
        {R"({"command":"ping","deep":)" + nested_arrays(127) + "}", "recursion limit exceeded"},
        {nested_arrays(100000), "recursion limit exceeded"},
    };
    // The depth cases mark the other side of the limit: an object with 127 arrays makes 128 open
    // containers, one too many. With 100000 brackets the builder stops at the 128th, so the
    // input's depth can't use up the call stack.
    for (const auto& c : cases) {
        // Cut to 200 characters because the deepest case is 200000 characters long and would flood
        // a failure message.
        SCOPED_TRACE(c.json.substr(0, 200));
        auto read = read_request(c.json);
        // An assertion, not an expectation: error() may be asked for only when the read has
        // failed.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().what(), c.error);
    }
}

// Covers text that isn't JSON at all, which is refused before a command or field is looked at.
TEST(HelperRequestReader, RefusesMalformedJsonWithTheParsersReason) {
    // Text after a complete value is refused because the parser runs in strict mode, and the
    // comment because comments aren't ignored. The raw control character and the lone surrogate
    // are errors inside a string, where JSON wants the first escaped and the second paired. In the
    // last case the std::string comes first so that + appends the NUL as a character; inside a
    // plain literal it would end the text and "garbage" would never reach the reader.
    const std::string cases[] = {
        "",
        R"({"command":"ping")",
        R"({"command":"ping"} x)",
        R"({"command":"ping"}{"command":"ping"})",
        R"({"command":"ping",})",
        R"({command:"ping"})",
        "{\"command\":\"add_ruleset\",\"name\":\"\xff\"}",     // not UTF-8
        R"({"command":"add_ruleset","name":"\ud800"})",          // lone surrogate
        "{\"command\":\"add_ruleset\",\"name\":\"a\x01\"}",     // raw control character
        R"({"command":"delete_profile","profile_id":01})",
        R"({"command":"ping"} // comment)",
        std::string(R"({"command":"ping"})") + '\0' + "garbage",  // NUL is no end of input
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(json);
        auto read = read_request(json);
        ASSERT_FALSE(read.has_value());
        // Only the start is checked, since the rest is mostly the JSON library's own wording. The
        // start itself depends on the tree builder dropping the library's bracketed tag, which
        // would otherwise come first.
        EXPECT_THAT(read.error().what(), StartsWith("parse error"));
    }
}

TEST(HelperRequestReader, ANulByteIsASyntaxErrorWhereItStands) {
    auto read = read_request(std::string("{\"command\":\n\"pi\0ng\"}", 20));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), "parse error at line 2, column 4: syntax error - invalid character NUL");
}

// Only ok and message are required in a reply; a key with null reads the same as a missing one.
TEST(HelperResponseReader, AcceptsOtherOrdersNullsMissingOptionalKeysAndArrays) {
    struct Case {
        std::string json;
        HelperResponse expected;
    };
    // The expected rows for one list that mixes both forms. The first row leaves out profile_id,
    // host and port, which become nullopt; the second is an array and gives each place, with null
    // for profile_id. Its port 0 is a value and must not be taken for an absent port.
    HelperResponse proxies = HelperResponse::success("m");
    proxies.proxies = {{{1, "D", ProxyProtocol::Direct, ProxyOrigin::BuiltIn, std::nullopt, std::nullopt, std::nullopt},
                        {2, "S", ProxyProtocol::Trojan, ProxyOrigin::Manual, std::nullopt, "h", 0}}};
    HelperResponse status = HelperResponse::success("m").with_status({true, true, false, std::nullopt});
    // "profiles":null has to read as no list, not as an empty one, since the expected reply never
    // had its lists set. The unknown future_key is skipped along with its nested content. In array
    // form a status needs its device_name place filled, if only with null, and a reply needs a
    // place for each of its 19 keys.
    const std::vector<Case> cases = {
        {R"({"message":"m","ok":true})", HelperResponse::success("m")},
        {R"({"ok":false,"message":"m","status":null,"profiles":null,"rule_id":null,"future_key":{"a":[1]}})",
         HelperResponse::failure("m")},
        {R"({"ok":true,"message":"m","proxies":[{"name":"D","id":1,"protocol":"Direct","origin":"BuiltIn"},)"
         R"([2,"S","Trojan","Manual",null,"h",0]]})",
         proxies},
        {R"({"ok":true,"message":"m","status":[true,true,false,null]})", status},
        {R"([true,"m",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         HelperResponse::success("m")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_response(c.json);
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(*read, c.expected);
    }
}

// The same kinds of error as for requests, checked for the reply, its nested records and the
// lists. The text names the field, type or record concerned but not the row it was found in.
TEST(HelperResponseReader, RefusesWithTheReason) {
    // Puts the items into a reply that is otherwise complete, so the refusal can only come from
    // them and not from a missing ok or message.
    auto with = [](const std::string& items) { return R"({"ok":true,"message":"m",)" + items + "}"; };
    struct Case {
        std::string json;
        std::string error;
    };
    // The integer cases lie just outside their ranges: 4294967296 is 2^32, one over u32, and 65536
    // is one over u16, while -1 is below both unsigned types. Enum names are matched with their
    // case, so "profile", "direct" and "Geoip" are unknown. Two allowed names are listed with
    // "or", longer lists with "one of". A row in array form must be full length even where the
    // object form may leave a key out: a ruleset of 3 elements fails although its url is null.
    // Duplicate keys are refused in nested records too, as with id in imported_profile.
    const std::vector<Case> cases = {
        {R"({"ok":true})", "missing field `message`"},
        {R"({"message":"m"})", "missing field `ok`"},
        {R"({"ok":true,"message":"m","ok":false})", "duplicate field `ok`"},
        {"5", "invalid type: integer `5`, expected struct HelperResponse"},
        {R"([true,"m"])", "invalid length 2, expected struct HelperResponse with 19 elements"},
        {with(R"("protocol_version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("fake_dns_count":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("refreshed_count":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {with(R"("rule_id":true)"), "invalid type: boolean `true`, expected i64"},
        {with(R"("status":"x")"), "invalid type: string \"x\", expected struct HelperStatus"},
        {with(R"("status":{})"), "missing field `running`"},
        {with(R"("status":[true,true,true])"), "invalid length 3, expected struct HelperStatus with 4 elements"},
        {with(R"("dns_servers":[1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("profiles":{})"), "invalid type: map, expected a sequence"},
        {with(R"("profiles":[{"id":1,"name":"p","kind":"profile","updated_at":"t","proxy_count":0}])"),
         "unknown variant `profile`, expected `Config` or `Profile`"},
        {with(R"("profiles":[{"id":1,"name":"p","kind":"Config","proxy_count":0}])"), "missing field `updated_at`"},
        {with(R"("profiles":[[1,"p","Config",null,"t"]])"),
         "invalid length 5, expected struct ProfileRecord with 6 elements"},
        {with(R"("rulesets":[{"id":1,"name":"a"}])"), "missing field `rule_count`"},
        {with(R"("rulesets":[[1,"a",null]])"), "invalid length 3, expected struct RulesetRecord with 4 elements"},
        {with(R"("selections":[{"ruleset_id":1,"ruleset_name":"a","proxy_id":2}])"), "missing field `proxy_name`"},
        {with(R"("selections":[[1,"a",2]])"), "invalid length 3, expected struct SelectionRecord with 4 elements"},
        {with(R"("proxies":[{"id":1,"name":"D","protocol":"direct","origin":"BuiltIn"}])"),
         "unknown variant `direct`, expected one of `Direct`, `Trojan`, `Shadowsocks`, `Hysteria2`"},
        {with(R"("proxies":[{"id":1,"name":"D","protocol":"Direct","origin":"builtin"}])"),
         "unknown variant `builtin`, expected one of `BuiltIn`, `Config`, `Profile`, `Manual`"},
        {with(R"("proxies":[{"id":1,"name":"D","protocol":0,"origin":"BuiltIn"}])"),
         "invalid type: integer `0`, expected enum ProxyProtocol"},
        {with(R"("proxies":[{"id":1,"name":"D","protocol":"Direct","origin":"BuiltIn","port":65536}])"),
         "invalid value: integer `65536`, expected u16"},
        {with(R"("proxies":[{"id":1,"name":"D","protocol":"Direct","origin":"BuiltIn","port":-1}])"),
         "invalid value: integer `-1`, expected u16"},
        {with(R"("proxies":[[1,"D","Direct","BuiltIn",null,null]])"),
         "invalid length 6, expected struct ProxyRecord with 7 elements"},
        {with(R"("custom_rules":[{"id":1,"ruleset_id":1,"ruleset_name":"a","rule_type":"Geoip","rule":"CN"}])"),
         "unknown variant `Geoip`, expected one of `Domain`, `DomainSuffix`, `DomainKeyword`, `GeoIP`, "
         "`ProcessName`"},
        {with(R"("custom_rules":[[1,1,"a","Domain"]])"),
         "invalid length 4, expected struct CustomRuleRecord with 5 elements"},
        {with(R"("no_proxy_entries":[{"id":1}])"), "missing field `value`"},
        {with(R"("no_proxy_entries":[[1,"a",2]])"),
         "invalid length 3, expected struct NoProxyEntryRecord with 2 elements"},
        {with(R"("imported_profile":[1])"), "invalid length 1, expected struct ImportedProfile with 2 elements"},
        {with(R"("imported_profile":{"id":1,"name":"a","id":2})"), "duplicate field `id`"},
        {with(R"("connections":5)"), "invalid type: integer `5`, expected a base64 string"},
    };
    for (const auto& c : cases) {
        // Each text is short here, so it is traced whole, unlike in the request test.
        SCOPED_TRACE(c.json);
        auto read = read_response(c.json);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().what(), c.error);
    }
}

// Canonical means that a byte string has exactly one accepted text, so bytes that are read and
// written again give the same characters.
TEST(HelperResponseReader, ByteFieldsMustBeCanonicalStandardBase64) {
    struct Case {
        const char* text;
        std::optional<MessageBytes> bytes;  // none: refused
    };
    // "+/+/" is 62, 63, 62, 63 in 6-bit groups, which join into fb ff bf and use both characters
    // that the URL-safe alphabet replaces. In "AB==" the second group is 000001: its top two bits
    // finish the byte 00 and the remaining 0001 should have been zeros. "AAB=" fails likewise on
    // its last two bits. "AAAA\\n" holds a backslash and an n, which the JSON parser turns into a
    // real newline, so it is the decoder that refuses it.
    const Case cases[] = {
        {"", MessageBytes{}},
        {"AA==", MessageBytes{0x00}},
        {"AAA=", MessageBytes{0x00, 0x00}},
        {"AAAA", MessageBytes{0x00, 0x00, 0x00}},
        {"+/+/", MessageBytes{0xfb, 0xff, 0xbf}},
        {"AQID/w==", MessageBytes{0x01, 0x02, 0x03, 0xff}},
        {"AA", std::nullopt},        // padding missing
        {"AA=", std::nullopt},       // padding short
        {"AAA", std::nullopt},
        {"AB==", std::nullopt},      // bits beyond the data not zero
        {"AAB=", std::nullopt},
        {"A===", std::nullopt},
        {"====", std::nullopt},
        {"AA==AA==", std::nullopt},  // padding inside
        {"AA AA", std::nullopt},
        {"AAAA\\n", std::nullopt},
        {"-_==", std::nullopt},      // URL-safe alphabet
        {"AA*=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // These four keys carry bytes, and each has to follow the same rules.
        for (const char* key : {"traffic_stats", "connections", "fake_dns", "proxy_latencies"}) {
            // The text goes between the quotes as it stands, so a case must be valid inside a JSON
            // string or the parser would refuse it first with a different error.
            auto read = read_response(std::string(R"({"ok":true,"message":"m",")") + key + R"(":")" + c.text + "\"}");
            if (!c.bytes) {
                ASSERT_FALSE(read.has_value()) << key;
                // The two checks pin the start and the reason, and leave open how the refused text
                // is quoted between them.
                EXPECT_THAT(read.error().what(), StartsWith("invalid value: "));
                EXPECT_THAT(read.error().what(), HasSubstr(", expected canonical standard base64"));
                continue;
            }
            ASSERT_TRUE(read.has_value()) << key << ": " << read.error().what();
            // Stays null unless a line below matches, so a key added to the loop needs its own
            // line here before the pointer is used.
            const std::optional<MessageBytes>* field = nullptr;
            // Comparing through string_view looks at the characters; == on two const char* would
            // compare addresses.
            if (key == std::string_view("traffic_stats")) field = &read->traffic_stats;
            if (key == std::string_view("connections")) field = &read->connections;
            if (key == std::string_view("fake_dns")) field = &read->fake_dns;
            if (key == std::string_view("proxy_latencies")) field = &read->proxy_latencies;
            // Compares optionals, so a field that was read as absent fails instead of passing for
            // empty bytes.
            EXPECT_EQ(*field, c.bytes) << key;
        }
    }
}

}  // namespace
}  // namespace desktop_helper_ipc
