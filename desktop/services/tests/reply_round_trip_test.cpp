// The desktop core reads every reply the helper's writer produces back into the same value:
// every key, every record and enumeration variant, absent, null-written and empty items,
// payloads of every length remainder, text that needs escaping, integer extremes, and the
// real replies of the configuration service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/services/reply_decoding.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop {
namespace {

using desktop_helper_ipc::write_response;
using R = desktop_helper_ipc::HelperRequest;
using namespace vpn_config;

// Checks that a reply survives the trip through text: the helper's writer turns it into JSON, the
// desktop decoder reads that back, and the result must equal the original. One test feeds this
// check from a hand-built list of edge cases, the other from answers that the configuration
// service gives to a chain of commands on one temporary directory. The comparison is on whole
// values, so a field lost, added or altered on either side shows up as a mismatch.
void expect_round_trip(const HelperResponse& reply) {
    const std::string text = write_response(reply);
    // The loops below run many replies through here; the trace adds the JSON to a failure message
    // and so tells which one broke.
    SCOPED_TRACE(text);
    auto decoded = decode_helper_response_text(text);
    // ASSERT leaves only this helper, not the calling test, so the loop goes on with the next
    // reply. It also keeps the dereference below from touching an empty result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
    EXPECT_EQ(*decoded, reply);
}

std::vector<HelperResponse> written_replies() {
    std::vector<HelperResponse> replies;
    // The helper's own answers.
    replies.push_back(HelperResponse::failure("failed to decode helper request: missing field `command`"));
    replies.push_back(HelperResponse::failure("unsupported direct TUN helper request"));
    {
        auto reply = HelperResponse::success("protocol version");
        // The version is assigned to its field after construction, as are the counts and the rule
        // id further down; the other payloads go through the chained with_ calls.
        reply.protocol_version = desktop_helper_ipc::kProtocolVersion;
        replies.push_back(reply);
    }
    // This status has no device name and the next one has "tun0", so both states of that optional
    // are written.
    replies.push_back(HelperResponse::success("direct TUN helper ready").with_status({false, false, false, std::nullopt}));
    replies.push_back(HelperResponse::success("TUN routes and DNS installed on tun0").with_status({true, true, true, "tun0"}));
    replies.push_back(HelperResponse::success("Traffic stats").with_traffic_stats(MessageBytes(40, 0xff)));
    replies.push_back(HelperResponse::success("Connections").with_connections({}));
    {
        auto reply = HelperResponse::success("Fake DNS").with_fake_dns({0, 1, 2, 3, 4});
        // This is 2^64 - 1. A reader that went through a double would round it to 2^64 and fail
        // the comparison.
        reply.fake_dns_count = 18446744073709551615ull;
        replies.push_back(reply);
    }
    // The list is present but empty. dns_servers is an optional, so reading this back as an absent
    // list would compare unequal.
    replies.push_back(HelperResponse::success("DNS servers").with_dns_servers({}));
    replies.push_back(HelperResponse::success("DNS servers").with_dns_servers({"223.5.5.5:53", "[2400:3200::1]:53"}));
    // Payloads of every remainder modulo three, with every bit pattern at the edges.
    for (std::size_t length = 0; length <= 7; ++length) {
        MessageBytes bytes(length);
        // The cast keeps the low eight bits: i = 0 gives 251, i = 1 gives 288 - 256 = 32, i = 2
        // gives 69. Lengths 0 to 7 meet each remainder at least twice, and length 0 is an empty
        // payload.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(0xfb + i * 37);
        replies.push_back(HelperResponse::success("payload").with_proxy_latencies(bytes));
    }
    // Text that needs escaping, in the message and inside records.
    const std::string awkward = "quote \" backslash \\ slash / tab \t line\nfeed \x01\x1f\x7f é 中文 😀";
    // JSON demands escapes for the quote, the backslash and control characters below 0x20; the
    // slash, 0x7f and the non-ASCII text may stand as they are. The same string is reused in the
    // records below.
    replies.push_back(HelperResponse::failure(awkward));
    {
        // Every variant of every enumeration, optional record fields present and null.
        std::vector<ProfileRecord> profiles = {
            {1, awkward, ProfileKind::Config, std::nullopt, "", 0},
            {2, "Sub", ProfileKind::Profile, "https://sub.example.test/a?b=c&d=\"e\"", "2026-12-17 05:00:00",
             9223372036854775807},
        };
        // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does
        // not fit a signed literal before the minus is applied.
        std::vector<RulesetRecord> rulesets = {{-9223372036854775807ll - 1, "", std::nullopt, -1},
                                               {7, "Ads", "file:///home/u/ads list", 1200}};
        std::vector<SelectionRecord> selections = {{1, "Default", 9, awkward}};
        std::vector<ProxyRecord> proxies;
        for (auto protocol : {ProxyProtocol::Direct, ProxyProtocol::Trojan, ProxyProtocol::Shadowsocks,
                              ProxyProtocol::Hysteria2}) {
            for (auto origin : {ProxyOrigin::BuiltIn, ProxyOrigin::Config, ProxyOrigin::Profile, ProxyOrigin::Manual}) {
                // The id is the list size before the push, so the 4 by 4 combinations get ids 0 to
                // 15, clear of the 99 and 100 used after the loop.
                const auto id = static_cast<std::int64_t>(proxies.size());
                proxies.push_back({id, "p", protocol, origin, std::nullopt, std::nullopt, std::nullopt});
            }
        }
        // This record and the next fill the three optional fields that the loop leaves null. The
        // last one takes 0 and 65535, the ends of a 16-bit range, so a present zero must stay
        // distinct from null.
        proxies.push_back({99, "full", ProxyProtocol::Trojan, ProxyOrigin::Profile, 2, "[::1]", 0});
        proxies.push_back({100, "max port", ProxyProtocol::Shadowsocks, ProxyOrigin::Manual, -3, "h", 65535});
        std::vector<CustomRuleRecord> rules;
        for (auto type : {RuleType::Domain, RuleType::DomainSuffix, RuleType::DomainKeyword, RuleType::GeoIP,
                          RuleType::ProcessName}) {
            rules.push_back({static_cast<std::int64_t>(rules.size()), 1, "Default", type, awkward});
        }
        std::vector<NoProxyEntryRecord> entries = {{1, "localhost"}, {2, awkward}};
        auto reply = HelperResponse::success("snapshot").with_snapshot(profiles, rulesets, selections, proxies, rules,
                                                                       entries);
        replies.push_back(reply);
        // Six empty lists must come back as a snapshot that is present and empty, not as a reply
        // without one.
        replies.push_back(HelperResponse::success("snapshot").with_snapshot({}, {}, {}, {}, {}, {}));
    }
    {
        auto reply = HelperResponse::success("Profile imported").with_imported_profile({5, awkward});
        reply.refreshed_count = 0;
        reply.rule_id = -9223372036854775807ll - 1;
        replies.push_back(reply);
    }
    {
        auto reply = HelperResponse::success("everything")
                         .with_status({true, false, true, "tun9"})
                         .with_traffic_stats({1})
                         .with_connections({1, 2})
                         .with_fake_dns({1, 2, 3})
                         .with_dns_servers({"a"})
                         .with_snapshot({}, {{1, "r", std::nullopt, 0}}, {}, {}, {}, {})
                         .with_proxy_latencies({})
                         .with_imported_profile({1, "i"});
        reply.protocol_version = 4294967295u;
        // The count is 0 while the fake DNS payload holds three bytes: the two are carried
        // independently, and neither may be derived from the other.
        reply.fake_dns_count = 0;
        reply.refreshed_count = 18446744073709551615ull;
        reply.rule_id = 9223372036854775807;
        replies.push_back(reply);
    }
    return replies;
}

TEST(ReplyRoundTrip, EveryWrittenReplyReadsBackUnchanged) {
    for (const auto& reply : written_replies()) expect_round_trip(reply);
}

TEST(ReplyRoundTrip, ConfigurationServiceRepliesReadBackUnchanged) {
    testing_support::TempDir dir;
    // The lambda returns a value, so it can't use ASSERT, which expands to a plain return. A
    // missing reply is recorded by EXPECT and a default one takes its place, so the test can go
    // on.
    const auto answer = [&](R::Command command) {
        auto reply = desktop_config_service::handle_request(dir.path(), R{std::move(command)});
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(HelperResponse{});
    };
    // The order matters: the commands share one directory, so the first snapshot shows the state
    // before the changes and the last one the state after them.
    std::vector<HelperResponse> replies;
    replies.push_back(answer(R::Snapshot{}));
    replies.push_back(answer(R::AddRuleset{"Streaming \"HD\""}));
    replies.push_back(answer(R::SetNoProxyEntries{{"localhost", "*.lan", "中文.example"}}));
    replies.push_back(answer(R::AddCustomRule{1, RuleType::DomainSuffix, " example.test ", std::nullopt}));
    replies.push_back(answer(R::AddCustomRule{1, RuleType::GeoIP, "CN", 1}));
    // A reply that reports failure is as good a sample as a success, since answer() asks only that
    // there is a reply.
    replies.push_back(answer(R::DeleteProfile{12345}));
    replies.push_back(answer(R::ImportProfile{"missing", "file:///nonexistent/tarvo-test.conf"}));
    replies.push_back(answer(R::RefreshProfiles{}));
    replies.push_back(answer(R::Snapshot{}));
    // Makes sure the last sample really is a filled snapshot; a bare message would round-trip too
    // and prove much less.
    ASSERT_TRUE(replies.back().rulesets.has_value());
    for (const auto& reply : replies) expect_round_trip(reply);
}

}  // namespace
}  // namespace desktop
