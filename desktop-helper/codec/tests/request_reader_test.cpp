// The root helper's request reader: the forms it accepts and, for everything it refuses,
// the exact reason and where reading stopped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_helper/codec/codec.hpp"

namespace desktop_helper {
namespace {

using R = HelperRequest;
using vpn_config::RuleType;

// Builds balanced empty arrays, so a depth of 2 gives "[[]]". The opening brackets all come first,
// which puts the point where a depth limit is hit at a column that can be counted from the start.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// In the object form the tag is found by key, so it may follow its fields, and keys the command
// doesn't know are skipped along with their values. In the array form the tag comes first and the
// fields follow by position, so an absent proxy_id is written there as null. A rule type is either
// a plain string or a map whose single key names it, with null or an empty map as the content.
TEST(HelperRequestReader, AcceptsBothFormsTheTagAnywhereAndBothRuleTypeForms) {
    struct Case {
        std::string json;
        HelperRequest expected;
    };
    const std::vector<Case> cases = {
        {R"({"command":"ping"})", {R::Ping{}}},
        {R"({"x":1,"command":"status","y":[1,{"z":null}]})", {R::Status{}}},
        {"{\"command\":\"ping\"}\n \t\r\n", {R::Ping{}}},
        {R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":"Domain","rule":"a"})",
         {R::AddCustomRule{3, RuleType::Domain, "a", std::nullopt}}},
        {R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":"Domain","rule":"a","proxy_id":null})",
         {R::AddCustomRule{3, RuleType::Domain, "a", std::nullopt}}},
        {R"({"rule_type":{"GeoIP":null},"command":"add_custom_rule","ruleset_id":3,"rule":"CN","proxy_id":7})",
         {R::AddCustomRule{3, RuleType::GeoIP, "CN", 7}}},
        {R"({"command":"add_custom_rule","ruleset_id":3,"rule_type":{"ProcessName":{}},"rule":"curl"})",
         {R::AddCustomRule{3, RuleType::ProcessName, "curl", std::nullopt}}},
        {R"({"command":"delete_profile","profile_id":-1})", {R::DeleteProfile{-1}}},
        {R"({"command":"delete_profile","profile_id":-9223372036854775808})",
         {R::DeleteProfile{INT64_MIN}}},
        {R"({"command":"delete_profile","profile_id":9223372036854775807})", {R::DeleteProfile{INT64_MAX}}},
        {R"({"command":"add_ruleset","name":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"})",
         {R::AddRuleset{"é😀/\"\\\b\f\n\r\t"}}},
        {R"({"command":"set_no_proxy_entries","values":[]})", {R::SetNoProxyEntries{}}},
        {R"(["ping"])", {R::Ping{}}},
        {R"([ "set_system_proxy" , true ])", {R::SetSystemProxy{true}}},
        {R"(["add_custom_rule",3,"DomainKeyword","ads",null])",
         {R::AddCustomRule{3, RuleType::DomainKeyword, "ads", std::nullopt}}},
        // Nesting up to the limit is read, also inside a value that is then ignored.
        {R"({"command":"ping","deep":)" + nested_arrays(126) + "}", {R::Ping{}}},
        {R"({"command":"ping","n":[-0,1.5e-3,1E+2,0.0]})", {R::Ping{}}},
    };
    for (const auto& c : cases) {
        // The cases share the same assertion lines, so the trace is what tells a failing input
        // from the others.
        SCOPED_TRACE(c.json);
        auto read = read_helper_request(c.json);
        // This has to be an ASSERT: it leaves the test on a refusal, before the next line
        // dereferences a result that holds no value. The cases after the failing one are then not
        // run.
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(*read, c.expected);
    }
}

// Where reading stops depends on the kind of error. A refused tag is reported where the tag was
// met: "Ping" in the object form ends at column 17, and nothing after it is looked at. A wrong,
// missing or repeated field is reported at the closing bracket of the request, so the missing
// `enabled` gives column 30, the position of the brace. A syntax error is reported where it is
// met, even inside a value that would have been ignored.
TEST(HelperRequestReader, RefusesWithTheReasonAndThePosition) {
    // The message lists the commands in this fixed order, and the comparison is on the full text,
    // so a command that is added, renamed or moved in the reader's list has to be changed here
    // too.
    const std::string all_commands =
        "one of `ping`, `protocol_version`, `snapshot`, `import_profile`, `refresh_profiles`, "
        "`refresh_rule_sets`, `delete_profile`, `assign_ruleset_proxy`, `add_ruleset`, `import_ruleset`, "
        "`add_custom_rule`, `delete_custom_rule`, `set_no_proxy_entries`, `test_proxy_latencies`, "
        "`set_system_proxy`, `start_tun`, `stop_tun`, `status`, `network_changed`, `reload_config`, "
        "`traffic_stats`, `connections`, `fake_dns_count`, `fake_dns`, `dns_servers`";
    // Used for a bad name in both forms of a rule type, the plain string and the key of the map.
    const std::string rule_types = "one of `Domain`, `DomainSuffix`, `DomainKeyword`, `GeoIP`, `ProcessName`";
    // An unfinished request of 67 characters that each case completes with a rule type and the
    // closing brace. The expected columns follow from that length: appending "1}" ends the request
    // at column 69, and appending "{}}" ends it at column 70. Changing this prefix shifts all of
    // those columns.
    const std::string rule = R"({"command":"add_custom_rule","ruleset_id":1,"rule":"a","rule_type":)";
    struct Case {
        std::string json;
        std::string error;
    };
    // A scalar tag is reported at its last character, but a sequence or map before its opening
    // bracket, hence column 11 for [1] against 12 for 5. Integers up to 18446744073709551615 are
    // still integers, so beyond int64 they are an invalid value; one more, or anything below the
    // int64 minimum, counts as floating point and is an invalid type. A repeated tag is refused at
    // its second key, a repeated field only at the end. With 127 arrays inside the object, the
    // last opening bracket is level 128, and reading stops there, at column 152 (25 + 127).
    const std::vector<Case> cases = {
        // The request's own shape.
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `command` at line 1 column 2"},
        {"{ }  ", "missing field `command` at line 1 column 3"},
        {"[]", "missing field `command` at line 1 column 2"},
        {R"({"command":"ping","command":"ping"})", "duplicate field `command` at line 1 column 27"},
        {R"({"command":"Ping"})", "unknown variant `Ping`, expected " + all_commands + " at line 1 column 17"},
        {"{\n \"command\": \"Ping\"\n}", "unknown variant `Ping`, expected " + all_commands + " at line 2 column 18"},
        {R"(["Ping"])", "unknown variant `Ping`, expected " + all_commands + " at line 1 column 7"},
        {R"({"command":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
        {R"({"command":null})", "invalid type: null, expected variant identifier at line 1 column 15"},
        {R"({"command":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 11"},
        {R"({"command":{}})", "invalid type: map, expected variant identifier at line 1 column 11"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum HelperRequest at line 1 column 4"},
        {"17", "invalid type: integer `17`, expected internally tagged enum HelperRequest at line 1 column 2"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum HelperRequest at line 1 column 6"},
        {R"({"command":"ping"}x)", "trailing characters at line 1 column 19"},
        {"{\"command\":\"ping\"}\n\n  {}", "trailing characters at line 3 column 3"},
        // The fields, found wrong once the whole request is read.
        {R"({"command":"set_system_proxy"})", "missing field `enabled` at line 1 column 30"},
        {R"({"command":"set_system_proxy","enabled":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 42"},
        {R"({"enabled":1,"command":"set_system_proxy"} )",
         "invalid type: integer `1`, expected a boolean at line 1 column 42"},
        {R"({"command":"delete_profile","profile_id":1,"profile_id":2})",
         "duplicate field `profile_id` at line 1 column 58"},
        {R"({"command":"delete_profile","profile_id":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 45"},
        {R"({"command":"delete_profile","profile_id":"1"})",
         "invalid type: string \"1\", expected i64 at line 1 column 45"},
        {R"({"command":"delete_profile","profile_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
        {R"({"command":"delete_profile","profile_id":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 62"},
        {R"({"command":"delete_profile","profile_id":18446744073709551616})",
         "invalid type: floating point `18446744073709551616`, expected i64 at line 1 column 62"},
        {R"({"command":"delete_profile","profile_id":-9223372036854775809})",
         "invalid type: floating point `-9223372036854775809`, expected i64 at line 1 column 62"},
        {R"({"command":"add_ruleset","name":["a"]})", "invalid type: sequence, expected a string at line 1 column 38"},
        {R"({"command":"set_no_proxy_entries","values":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 47"},
        {R"({"command":"set_no_proxy_entries","values":["a",1]})",
         "invalid type: integer `1`, expected a string at line 1 column 51"},
        {rule + "1}", "invalid type: integer `1`, expected string or map at line 1 column 69"},
        {rule + "\"domain\"}", "unknown variant `domain`, expected " + rule_types + " at line 1 column 76"},
        {rule + "{}}", "invalid value: map, expected map with a single key at line 1 column 70"},
        {rule + R"({"Domain":null,"GeoIP":null}})",
         "invalid value: map, expected map with a single key at line 1 column 96"},
        {rule + R"({"Geoip":null}})", "unknown variant `Geoip`, expected " + rule_types + " at line 1 column 82"},
        {rule + R"({"GeoIP":1}})", "invalid type: integer `1`, expected unit at line 1 column 79"},
        {R"(["ping",1])", "invalid length 1, expected unit variant HelperRequest::Ping at line 1 column 10"},
        {R"(["import_profile","a"])",
         "invalid length 1, expected struct variant HelperRequest::ImportProfile with 2 elements at line 1 column 22"},
        {R"(["set_system_proxy"])",
         "invalid length 0, expected struct variant HelperRequest::SetSystemProxy with 1 element at line 1 column 20"},
        {R"(["assign_ruleset_proxy",1,2,3])",
         "invalid length 3, expected struct variant HelperRequest::AssignRulesetProxy with 2 elements at line 1 "
         "column 30"},
        // Syntax, wherever it is met.
        {R"(["ping")", "EOF while parsing a list at line 1 column 7"},
        {R"({"command":"ping")", "EOF while parsing an object at line 1 column 17"},
        {R"({"command":"pi)", "EOF while parsing a string at line 1 column 14"},
        {R"({"command":)", "EOF while parsing a value at line 1 column 11"},
        {R"({"command" "ping"})", "expected `:` at line 1 column 12"},
        {R"(["ping" 1])", "expected `,` or `]` at line 1 column 9"},
        {R"({"command":"ping" "x":1})", "expected `,` or `}` at line 1 column 19"},
        {R"({"command":"ping","x":nul})", "expected ident at line 1 column 26"},
        {R"({"command":"ping","x":})", "expected value at line 1 column 23"},
        {R"({"command":"ping","x":"\q"})", "invalid escape at line 1 column 25"},
        {R"({"command":"ping","x":"\u12G4"})", "invalid escape at line 1 column 28"},
        {R"({"command":"ping","x":01})", "invalid number at line 1 column 24"},
        {R"({"command":"ping","x":1.})", "invalid number at line 1 column 25"},
        {R"({"command":"ping","x":-a})", "invalid number at line 1 column 24"},
        {R"({"command":"ping","x":1e400})", "number out of range at line 1 column 27"},
        {"{\"command\":\"ping\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 25"},
        {"{\"command\":\"ping\",\"x\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        {R"({"command":"ping",1:2})", "key must be a string at line 1 column 19"},
        {R"({"command":"ping","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 29"},
        {R"({"command":"ping","x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 35"},
        {R"({"command":"ping",})", "trailing comma at line 1 column 19"},
        {R"(["ping",])", "trailing comma at line 1 column 9"},
        {R"({"command":"ping","x":"\ud800x"})", "unexpected end of hex escape at line 1 column 30"},
        {R"({"command":"ping","x":"\u00)", "EOF while parsing a string at line 1 column 27"},
        {R"({"command":"ping","deep":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 152"},
        {R"(["ping",)" + nested_arrays(100000) + "]", "recursion limit exceeded at line 1 column 135"},
        {nested_arrays(3), "invalid type: sequence, expected variant identifier at line 1 column 1"},
        // A syntax error after a refused tag is never reached; one before a missing field is.
        {R"({"command":"Ping",)", "unknown variant `Ping`, expected " + all_commands + " at line 1 column 17"},
        {R"({"command":"delete_profile",)", "EOF while parsing a value at line 1 column 28"},
    };
    for (const auto& c : cases) {
        // Cut to 200 bytes because the case with 100000 nested arrays is over 200000 bytes long
        // and would flood the log of a failure.
        SCOPED_TRACE(c.json.substr(0, 200));
        auto read = read_helper_request(c.json);
        // Stops the test if the input was accepted, since the next line asks for an error that an
        // accepted result doesn't hold.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().what(), c.error);
    }
}

}  // namespace
}  // namespace desktop_helper
