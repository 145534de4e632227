// What the reply decoder accepts beyond the helper's own output, and the exact reason it
// gives for everything it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "desktop/services/reply_decoding.hpp"

namespace desktop {
namespace {

using vpn_config::ProfileKind;
using vpn_config::ProfileRecord;
using vpn_config::ProxyOrigin;
using vpn_config::ProxyProtocol;
using vpn_config::ProxyRecord;
using vpn_config::RuleType;

// Every optional field stays absent, so a test sets only what its JSON adds.
HelperResponse base(bool ok, std::string message) {
    HelperResponse reply;
    reply.ok = ok;
    reply.message = std::move(message);
    return reply;
}

// A depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reply object around one more key.
std::string with_key(std::string_view key_and_value) {
    // The text before the added key is 25 characters long, so the key starts at column 26. The
    // columns in the expected errors depend on this.
    return std::string(R"({"ok":true,"message":"m",)") + std::string(key_and_value) + "}";
}

// Each case pairs a JSON text with the complete reply it must give. Comparing whole replies also
// shows that fields the text does not mention stay absent.
TEST(ReplyDecoding, AcceptsEveryWrittenFormAndLeniency) {
    struct Case {
        std::string name;
        std::string json;
        HelperResponse expected;
    };
    std::vector<Case> cases;
    cases.push_back({"only ok and an empty message", R"({"ok":true,"message":""})", base(true, "")});
    // The unknown key holds an object, an array, literals and a number with an exponent, so
    // skipping has to step over every kind of value and still find the end of the reply.
    cases.push_back({"other order and an ignored nested key",
                     R"({"message":"m","ok":false,"extra":{"a":[1,{"b":[true,null,"x"]}],"c":-2.5e3}})",
                     base(false, "m")});
    // Space, tab, carriage return and newline appear around each token, and also before and after
    // the document.
    cases.push_back({"white space everywhere", " \n{ \"ok\" :\ttrue ,\r\n\"message\" : \"m\" }\n", base(true, "m")});
    cases.push_back({"array of ok and message", R"([true,"text"])", base(true, "text")});
    {
        // The array form has no keys, so this case pins the position of the elements. The status
        // is fourth and the rule id last. An empty string in fifth place gives a present payload
        // without bytes, while null leaves its field absent.
        auto full = base(true, "all");
        full.protocol_version = 2;
        full.status = HelperStatus{true, false, true, "tun0"};
        full.traffic_stats = MessageBytes{};
        full.connections = MessageBytes{1, 2};
        full.fake_dns_count = 3;
        full.dns_servers = std::vector<std::string>{"1.1.1.1:53"};
        full.profiles = std::vector<ProfileRecord>{};
        full.rule_id = -1;
        cases.push_back({"array of all 19 elements, nulls for some",
                         R"([true,"all",2,[true,false,true,"tun0"],"","AQI=",3,null,["1.1.1.1:53"],[],null,null,)"
                         R"(null,null,null,null,null,null,-1])",
                         full});
    }
    {
        // Both the reply and its status stop early here: the reply after four of its 19 elements,
        // the status before the device name. 4294967295 is the largest value the 32-bit version
        // field takes.
        auto reply = base(true, "m");
        reply.status = HelperStatus{true, false, true, std::nullopt};
        reply.protocol_version = 4294967295u;
        cases.push_back({"array of four, status as three", R"([true,"m",4294967295,[true,false,true]])", reply});
    }
    {
        // Present and empty must stay different from absent, which the case with null payloads
        // below covers.
        auto reply = base(true, "m");
        reply.traffic_stats = MessageBytes{};
        cases.push_back({"empty payload is present", with_key(R"("traffic_stats":"")"), reply});
    }
    // The expected reply is the bare one: null is accepted for payloads, lists, records and
    // numbers alike and sets nothing.
    cases.push_back({"null payload and null lists are absent",
                     with_key(R"("traffic_stats":null,"profiles":null,"status":null,"rule_id":null)"), base(true, "m")});
    {
        auto reply = base(true, "m");
        reply.protocol_version = 2;
        cases.push_back({"protocol version", with_key(R"("protocol_version":2)"), reply});
    }
    {
        // The keys come in another order than the members. The only true value is third in the
        // text but second in the record, so reading by position would be noticed.
        auto reply = base(true, "m");
        reply.status = HelperStatus{false, true, false, std::nullopt};
        cases.push_back({"status without device name",
                         with_key(R"("status":{"system_proxy_enabled":false,"running":false,"http_proxy_running":true})"),
                         reply});
    }
    {
        // The three records show the accepted spellings side by side: the variant as a plain
        // string, as a map from its name to null, and the same map inside a record in array form.
        // The missing address in the first and the null in the third both mean absent. The proxy
        // count is signed, so -5 and the largest 64-bit value both pass.
        auto reply = base(true, "m");
        reply.profiles = std::vector<ProfileRecord>{
            {1, "a", ProfileKind::Profile, std::nullopt, "t", 0},
            {2, "b", ProfileKind::Profile, "https://x", "t", -5},
            {3, "c", ProfileKind::Config, std::nullopt, "t", 9223372036854775807},
        };
        cases.push_back({"enumeration as name, as map with null, record as array",
                         with_key(R"("profiles":[{"id":1,"name":"a","kind":"Profile","updated_at":"t","proxy_count":0},)"
                                  R"({"id":2,"name":"b","kind":{ "Profile" : null },"subscribe_url":"https://x",)"
                                  R"("updated_at":"t","proxy_count":-5},)"
                                  R"([3,"c",{"Config":null},null,"t",9223372036854775807]])"),
                         reply});
    }
    {
        // The first proxy leaves out its three optional keys; the second gives them by position,
        // with 65535 as the largest port.
        auto reply = base(true, "m");
        reply.proxies = std::vector<ProxyRecord>{
            {9, "p", ProxyProtocol::Hysteria2, ProxyOrigin::Manual, std::nullopt, std::nullopt, std::nullopt},
            {10, "q", ProxyProtocol::Trojan, ProxyOrigin::BuiltIn, 4, "h", 65535},
        };
        cases.push_back({"proxy without profile, host and port",
                         with_key(R"("proxies":[{"id":9,"name":"p","protocol":"Hysteria2","origin":"Manual"},)"
                                  R"([10,"q","Trojan",{"BuiltIn":null},4,"h",65535]])"),
                         reply});
    }
    {
        // An empty list is a value of its own and must not turn into an absent one.
        auto reply = base(true, "m");
        reply.profiles = std::vector<ProfileRecord>{};
        cases.push_back({"empty list is present", with_key(R"("profiles":[])"), reply});
    }
    {
        // The remaining record types, in object and array form, together with the limits of the
        // integer types.
        auto reply = base(true, "m");
        reply.custom_rules = std::vector<vpn_config::CustomRuleRecord>{{2, 1, "R", RuleType::GeoIP, "CN"},
                                                                       {3, 1, "R", RuleType::ProcessName, "curl"}};
        reply.no_proxy_entries = std::vector<vpn_config::NoProxyEntryRecord>{{1, "localhost"}};
        reply.imported_profile = vpn_config::ImportedProfile{4, "Sub"};
        reply.selections = std::vector<vpn_config::SelectionRecord>{{1, "R", 9, "HK"}};
        reply.rulesets = std::vector<vpn_config::RulesetRecord>{{1, "R", std::nullopt, 2}};
        reply.refreshed_count = 18446744073709551615ull;
        // Written as a subtraction because 9223372036854775808 alone does not fit a signed 64-bit
        // literal.
        reply.rule_id = -9223372036854775807ll - 1;
        // The JSON says -0, which an unsigned field accepts as zero.
        reply.fake_dns_count = 0;
        cases.push_back({"other records and integer extremes",
                         with_key(R"("custom_rules":[{"id":2,"ruleset_id":1,"ruleset_name":"R","rule_type":"GeoIP","rule":"CN"},)"
                                  R"([3,1,"R",{"ProcessName":null},"curl"]],"no_proxy_entries":[[1,"localhost"]],)"
                                  R"("imported_profile":[4,"Sub"],"selections":[[1,"R",9,"HK"]],)"
                                  R"("rulesets":[{"id":1,"name":"R","rule_count":2}],)"
                                  R"("refreshed_count":18446744073709551615,"rule_id":-9223372036854775808,)"
                                  R"("fake_dns_count":-0)"),
                         reply});
    }
    // The reply object counts as one level, so 126 arrays make 127. The refusal test adds one more
    // array and fails.
    cases.push_back({"unknown value nested to the limit",
                     with_key(R"("deep":)" + nested_arrays(126)), base(true, "m")});
    // The escapes are decoded, the unescaped letter passes through as it is, and the surrogate
    // pair d83d de00 joins into the single code point U+1F600.
    cases.push_back({"escaped and non-ASCII text", R"({"ok":true,"message":"\"\\\/\n\u00e9 é \ud83d\ude00"})",
                     base(true, "\"\\/\n\u00e9 é \U0001F600")});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_helper_response_text(c.json);
        // Stops the test at the first refused text, since the next line reads the decoded value.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
        EXPECT_EQ(*decoded, c.expected);
    }
}

// Each text is refused, and the complete message is compared, including line, column and the list
// of expected names. Changing the wording in the decoder therefore breaks these rows.
TEST(ReplyDecoding, RefusesWithTheExactReason) {
    struct Case {
        std::string json;
        std::string error;
    };
    // With four variants the message lists them after "one of"; with two, as for the profile kind,
    // it joins them with "or".
    const std::string all_protocols = "one of `Direct`, `Trojan`, `Shadowsocks`, `Hysteria2`";
    // One element too many. The 19th ends at column 94 and its comma is at 95, so the extra null
    // starts at column 96, where the error points.
    const std::string twenty = R"([true,"m",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
    // Some rows fix which of several faults is named. When both required keys are missing, "ok" is
    // reported. A repeated key is refused before its value is read, so the second "message" with
    // the value 1 is a duplicate and not a type error, and a first value of null still counts as
    // seen. A short array is reported with the full element count, 19 for the reply, although
    // fewer would be accepted. In the payload rows the JSON escape \n is decoded first, so the
    // base64 check meets byte 10.
    const std::vector<Case> cases = {
        // Required and repeated keys.
        {R"({"ok":true,"ok":true,"message":""})", "duplicate field `ok`"},
        {with_key(R"("status":null,"status":null)"), "duplicate field `status`"},
        {R"({"ok":true})", "missing field `message`"},
        {R"({})", "missing field `ok`"},
        {R"({"extra":1})", "missing field `ok`"},
        // The array form.
        {R"([true])", "invalid length 1, expected struct HelperResponse with 19 elements"},
        {R"([])", "invalid length 0, expected struct HelperResponse with 19 elements"},
        {twenty, "trailing characters at line 1 column 96"},
        {R"([true,"m",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,])",
         "trailing comma at line 1 column 96"},
        // Types of the reply itself.
        {R"("x")", "invalid type: string \"x\", expected struct HelperResponse"},
        {"5", "invalid type: integer `5`, expected struct HelperResponse"},
        {"null", "invalid type: null, expected struct HelperResponse"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {R"({"ok":true,"message":"m"} {})", "trailing characters at line 1 column 27"},
        // Scalars.
        {R"({"ok":"true","message":""})", "invalid type: string \"true\", expected a boolean"},
        {R"({"ok":1,"message":""})", "invalid type: integer `1`, expected a boolean"},
        {R"({"ok":true,"message":null})", "invalid type: null, expected a string"},
        {R"({"ok":true,"message":"a\u0000b" , "message":1})", "duplicate field `message`"},
        {with_key(R"("protocol_version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with_key(R"("protocol_version":-1)"), "invalid value: integer `-1`, expected u32"},
        {with_key(R"("protocol_version":2.0)"), "invalid type: floating point `2.0`, expected u32"},
        {with_key(R"("protocol_version":2e0)"), "invalid type: floating point `2e0`, expected u32"},
        {with_key(R"("fake_dns_count":18446744073709551616)"),
         "invalid value: integer `18446744073709551616`, expected u64"},
        {with_key(R"("refreshed_count":-1)"), "invalid value: integer `-1`, expected u64"},
        {with_key(R"("rule_id":-9223372036854775809)"), "invalid value: integer `-9223372036854775809`, expected i64"},
        {with_key(R"("rule_id":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        {with_key(R"("rule_id":"7")"), "invalid type: string \"7\", expected i64"},
        // Lists.
        {with_key(R"("profiles":{})"), "invalid type: map, expected a sequence"},
        {with_key(R"("dns_servers":"1.1.1.1")"), "invalid type: string \"1.1.1.1\", expected a sequence"},
        {with_key(R"("dns_servers":[1])"), "invalid type: integer `1`, expected a string"},
        // Records.
        {with_key(R"("status":[true,false])"), "invalid length 2, expected struct HelperStatus with 4 elements"},
        {with_key(R"("status":[true,false,true,"a",1])"), "trailing characters at line 1 column 56"},
        {with_key(R"("status":"on")"), "invalid type: string \"on\", expected struct HelperStatus"},
        {with_key(R"("status":{"running":true,"http_proxy_running":false})"), "missing field `system_proxy_enabled`"},
        {with_key(R"("profiles":[[1,"n","Config",null,"t"]])"),
         "invalid length 5, expected struct ProfileRecord with 6 elements"},
        {with_key(R"("profiles":[[1,"n","Config",null,"t",null]])"), "invalid type: null, expected i64"},
        {with_key(R"("rulesets":[[]])"), "invalid length 0, expected struct RulesetRecord with 4 elements"},
        {with_key(R"("selections":[[]])"), "invalid length 0, expected struct SelectionRecord with 4 elements"},
        {with_key(R"("proxies":[[1,"p","Direct","BuiltIn",null,null]])"),
         "invalid length 6, expected struct ProxyRecord with 7 elements"},
        {with_key(R"("custom_rules":[[]])"), "invalid length 0, expected struct CustomRuleRecord with 5 elements"},
        {with_key(R"("no_proxy_entries":[[1]])"), "invalid length 1, expected struct NoProxyEntryRecord with 2 elements"},
        {with_key(R"("imported_profile":[])"), "invalid length 0, expected struct ImportedProfile with 2 elements"},
        {with_key(R"("imported_profile":{"id":1})"), "missing field `name`"},
        {with_key(R"("imported_profile":{"id":1,"name":"a","id":2})"), "duplicate field `id`"},
        {with_key(R"("proxies":[{"id":1,"name":"p","protocol":"Direct","origin":"BuiltIn","port":65536}])"),
         "invalid value: integer `65536`, expected u16"},
        // Enumerations.
        {with_key(R"("proxies":[{"id":1,"name":"p","protocol":"shadowsocks","origin":"BuiltIn"}])"),
         "unknown variant `shadowsocks`, expected " + all_protocols},
        {with_key(R"("profiles":[[1,"n","profile",null,"t",0]])"),
         "unknown variant `profile`, expected `Config` or `Profile`"},
        {with_key(R"("profiles":[[1,"n",{"Nope":null},null,"t",0]])"),
         "unknown variant `Nope`, expected `Config` or `Profile`"},
        {with_key(R"("custom_rules":[[1,1,"r",4,"CN"]])"), "invalid type: integer `4`, expected enum RuleType"},
        {with_key(R"("custom_rules":[[1,1,"r",{"GeoIP":1},"CN"]])"), "invalid type: integer `1`, expected unit variant"},
        {with_key(R"("custom_rules":[[1,1,"r",{},"CN"]])"), "invalid value: an empty map, expected enum RuleType"},
        {with_key(R"("custom_rules":[[1,1,"r",{"GeoIP":null,"Domain":null},"CN"]])"),
         "expected `}` after the variant at line 1 column 74"},
        {with_key(R"("proxies":[[1,"p","Direct","Builtin",null,null,null]])"),
         "unknown variant `Builtin`, expected one of `BuiltIn`, `Config`, `Profile`, `Manual`"},
        // Payloads.
        {with_key(R"("traffic_stats":"AAA")"), "Invalid padding"},
        {with_key(R"("connections":"A")"), "Invalid input length: 1"},
        {with_key(R"("fake_dns":"AB==")"), "Invalid last symbol 66, offset 1."},
        {with_key(R"("proxy_latencies":"AA\nA")"), "Invalid symbol 10, offset 2."},
        {with_key(R"("traffic_stats":3)"), "invalid type: integer `3`, expected a string"},
        // Text and nesting.
        {"{\"ok\":true,\"message\":\"\xc0\xaf\"}", "invalid unicode code point in string at line 1 column 22"},
        {with_key(R"("deep":)" + nested_arrays(127)), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decode_helper_response_text(c.json);
        // The error may be read only when there is no value, so an accepted text ends the test
        // here.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().what(), c.error);
    }
}

// Two replies share one reader, the first as an object and the second as an array. Decoding the
// first must stop right after its closing brace, or the second could not be read.
TEST(ReplyDecoding, ReadsOneReplyAndLeavesTheRest) {
    json::Reader reader(R"( {"ok":true,"message":"a"} [false,"b"])");
    auto first = decode_helper_response(reader);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, base(true, "a"));
    auto second = decode_helper_response(reader);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, base(false, "b"));
    // After the second reply nothing but the end of the text may remain.
    EXPECT_TRUE(reader.expect_end().has_value());
}

// Calls the decoders for single types directly, without a reply around them.
TEST(ReplyDecoding, NamedDecodersReadTheirOwnValue) {
    // Builds a fresh reader for each call and does not check for leftover text. A refusal makes
    // value() throw, which fails the test.
    const auto read = [](auto decode, std::string_view text) {
        json::Reader reader(text);
        return decode(reader);
    };
    EXPECT_EQ(read(decode_rule_type, R"("DomainKeyword")").value(), RuleType::DomainKeyword);
    EXPECT_EQ(read(decode_profile_kind, R"({"Config":null})").value(), ProfileKind::Config);
    EXPECT_EQ(read(decode_proxy_protocol, R"("Shadowsocks")").value(), ProxyProtocol::Shadowsocks);
    EXPECT_EQ(read(decode_proxy_origin, R"("Profile")").value(), ProxyOrigin::Profile);
    // Null is a successful result that holds no string, not an error.
    EXPECT_EQ(read(decode_optional_string, "null").value(), std::nullopt);
    EXPECT_EQ(read(decode_optional_string, R"("x")").value(), "x");
    EXPECT_EQ(read(decode_base64_field, "null").value(), std::nullopt);
    EXPECT_EQ(read(decode_base64_field, R"("AQI=")").value(), (MessageBytes{1, 2}));
    // A status with everything off equals a default one.
    EXPECT_EQ(read(decode_helper_status, "[false,false,false,null]").value(), (HelperStatus{}));
    // The object form names its keys; most of the records below use the array form, where the
    // order of the elements carries the meaning.
    EXPECT_EQ(read(decode_selection_record, R"({"ruleset_id":1,"ruleset_name":"a","proxy_id":2,"proxy_name":"b"})")
                  .value(),
              (vpn_config::SelectionRecord{1, "a", 2, "b"}));
    EXPECT_EQ(read(decode_no_proxy_entry, R"([5,"*.lan"])").value(), (vpn_config::NoProxyEntryRecord{5, "*.lan"}));
    // The keys are given in reverse, and the result must not change.
    EXPECT_EQ(read(decode_imported_profile, R"({"name":"n","id":3})").value(), (vpn_config::ImportedProfile{3, "n"}));
    EXPECT_EQ(read(decode_ruleset_record, R"([1,"r","https://u",0])").value(),
              (vpn_config::RulesetRecord{1, "r", "https://u", 0}));
    EXPECT_EQ(read(decode_custom_rule_record, R"([1,2,"r","Domain","a.test"])").value(),
              (vpn_config::CustomRuleRecord{1, 2, "r", RuleType::Domain, "a.test"}));
    EXPECT_EQ(read(decode_proxy_record, R"([1,"p","Direct","BuiltIn",null,null,null])").value(),
              (ProxyRecord{1, "p", ProxyProtocol::Direct, ProxyOrigin::BuiltIn, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(read(decode_profile_record, R"([1,"p","Profile",null,"t",2])").value(),
              (ProfileRecord{1, "p", ProfileKind::Profile, std::nullopt, "t", 2}));
}

// Calls the check directly, so the texts here are plain bytes and no JSON unescaping comes first.
TEST(ReplyDecoding, Base64FaultsAreNamedInTheCodecsOrder) {
    // No error means that the text is canonical base64.
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // Many refused texts sit close to an accepted one. "/+8=" passes because the value of "8" is
    // 60, whose two low bits are zero, while "AAB=" fails because "B" is 1 and leaves a spare bit
    // set. "AA-_" shows that the URL alphabet is refused. "A!AAA" plus a newline has length 6, so
    // the check for a stray last byte does not apply and "!" is named; the next row has length 5
    // and names the newline.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"AQI=", std::nullopt},
        {"AA==", std::nullopt},
        {"AAAA", std::nullopt},
        {"/+8=", std::nullopt},
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"AAA", "Invalid padding"},
        {"AAAAAA", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"=AAA", "Invalid symbol 61, offset 0."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AAAA====", "Invalid symbol 61, offset 4."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"AA AA", "Invalid symbol 32, offset 2."},
        {"A!AAA\n", "Invalid symbol 33, offset 1."},
        {"A!AA\n", "Invalid symbol 10, offset 4."},
        {"AA-_", "Invalid symbol 45, offset 2."},
        {"AAAA\xc3\xa9", "Invalid symbol 195, offset 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_error_text(c.text), c.error);
    }
}

// The error texts come from one check and the bytes from the shared codec: both must agree
// on which texts are canonical, for every short text over symbols that matter.
TEST(ReplyDecoding, Base64CheckAgreesWithTheSharedCodec) {
    // "A", "Q", "g" and "w" stand for 0, 16, 32 and 48, whose four low bits are zero, so they may
    // precede padding. "/" and "+" are 63 and 62 and leave spare bits set there. The last two
    // symbols are padding and a byte outside the alphabet.
    const std::string symbols = "AQgw/+=!";
    std::vector<std::string> texts = {""};
    // Length 6 covers a full block followed by one or two more symbols. Together with the empty
    // text this makes 299593 texts.
    for (int length = 1; length <= 6; ++length) {
        std::vector<std::string> longer;
        for (const auto& text : texts) {
            // The list holds all shorter texts too; extending only the longest ones builds each
            // text exactly once.
            if (static_cast<int>(text.size()) != length - 1) continue;
            for (char s : symbols) longer.push_back(text + s);
        }
        // Appended only after the inner loop, because growing the list while iterating over it
        // would invalidate the iteration.
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    for (const auto& text : texts) {
        const bool canonical = common::base64::decode(text).has_value();
        // Only acceptance is compared here; the wording of the faults is covered by the test
        // above.
        EXPECT_EQ(!base64_error_text(text).has_value(), canonical) << text;
    }
}

}  // namespace
}  // namespace desktop
