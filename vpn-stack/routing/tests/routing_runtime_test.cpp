/*
 * Tests the routing runtime from a stored configuration to the decision for one connection. A
 * target first goes through translate_target(), which handles fake DNS addresses, and the result
 * is passed to resolve(), which picks a proxy by rule, by fallback or by forced id. The
 * StoreRouting tests share a store filled in SetUp() and a runtime started on first use; changes
 * to the store show up only after reload(). Further tests cover fake DNS translation, fixed
 * upstreams and the first start in an empty directory.
 */
#include "vpn_stack/routing/routing_runtime.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "routing_target_util.hpp"
#include "routing_test_store.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/routing/routing_start.hpp"

namespace vpn_stack::routing_runtime {
namespace {

using testing::TestStore;
using testing::domain_addr;
using testing::socket_addr;
using vpn_config::RuleType;

// The entries are chosen so that the outcomes differ. SomeGroup names no proxy of this profile,
// which leaves its rule without a selection. SsOld and Hy2Obfs import normally and are refused
// only when a connection is resolved. Hy2A has no sni, so its endpoint must take one from
// elsewhere.
constexpr const char* kProfile = R"([Proxy]
TrojanA = trojan, trojan.test, 443, password=tpw, sni=sni.trojan.test
SsA = ss, ss.test, 8388, encrypt-method=aes-128-gcm, password=spw
SsOld = ss, ss-old.test, 8388, encrypt-method=chacha20-ietf-poly1305, password=x
Hy2A = hysteria2, hy2.test, 8443, password=hpw
Hy2Obfs = hysteria2, hy2o.test, 8443, password=hpw, obfs=salamander, obfs-password=k

[Rule]
DOMAIN,exact.test,TrojanA
DOMAIN-SUFFIX,suffix.test,SsA
DOMAIN-KEYWORD,keyword,Hy2A
PROCESS-NAME,curl,TrojanA
DOMAIN-SUFFIX,old.test,SsOld
DOMAIN-SUFFIX,obfs.test,Hy2Obfs
DOMAIN-SUFFIX,direct.test,DIRECT
DOMAIN-SUFFIX,group.test,SomeGroup
FINAL,SsA
)";

// A store built by the store's own operations: an imported profile with proxies of every
// protocol and rules of every kind, a share-link proxy, a custom rule, a Default selection,
// and one selection whose proxy row can't be read.
class StoreRouting : public ::testing::Test {
protected:
    // Proxy ids are assigned by the store, so they are read back after the import and kept by name
    // for the tests.
    void SetUp() override {
        auto manager = vpn_config::ConfigManager::open(store.dir());
        ASSERT_TRUE(manager) << manager.error().message;
        auto profile = manager->add_config("Main", kProfile);
        ASSERT_TRUE(profile) << profile.error().message;
        auto proxies = manager->list_proxies();
        ASSERT_TRUE(proxies);
        for (const auto& proxy : *proxies) ids[proxy.name] = proxy.id;
        auto manual = manager->add_trojan_url("Manual", "trojan://mpw@192.0.2.7:443?sni=manual.test#Manual");
        ASSERT_TRUE(manual) << manual.error().message;
        ids["Manual"] = *manual;

        // The custom rule joins the rule set that the import made for Hy2A, so custom.test must
        // leave through that proxy.
        custom_rule = *manager->add_custom_rule(store.ruleset_id("Surge: Hy2A"), RuleType::Domain, "custom.test");
        // Default is TrojanA while the profile's FINAL is SsA, so a test can tell from the proxy
        // which fallback was taken.
        ASSERT_TRUE(manager->set_selection(store.ruleset_id("Default"), ids["TrojanA"]));

        // Written with SQL to get a row with a NULL password, from which no endpoint can be built.
        // The row still has an id and can be selected.
        ids["Broken"] = store.add_proxy_row("protocol, domain, port, password", "1, 'broken.test', 443, NULL");
        const auto broken_set = store.add_ruleset("Broken");
        store.add_rule(broken_set, RuleType::DomainSuffix, "noendpoint.test");
        store.select(broken_set, ids["Broken"]);
    }

    // Started on first use, so a test can change the store before its first call. Later calls
    // return the same runtime, and its snapshot number goes up only through reload().
    RoutingRuntime& runtime() {
        if (!runtime_) {
            auto started = start_routing(RoutingMode{}, store.dir().string());
            EXPECT_TRUE(started) << started.error().message;
            runtime_ = started->runtime;
        }
        return *runtime_;
    }

    // Does both steps a connection needs, in their required order: translate the target, then
    // resolve it with the translation. The process name is a view and must stay valid during the
    // call.
    RouteDecision resolve(const ConnectAddr& target, std::optional<std::int32_t> forced = std::nullopt,
                          std::optional<std::string_view> process = std::nullopt) {
        return runtime().resolve(target, runtime().translate_target(target), forced, process);
    }

    // at() throws for an unknown name, where operator[] would insert id 0 and hide the typing
    // error. Forced proxy ids are 32-bit, hence the cast.
    std::int32_t id(const std::string& name) { return static_cast<std::int32_t>(ids.at(name)); }

    TestStore store;
    std::map<std::string, std::int64_t> ids;
    std::int64_t custom_rule = 0;
    // Shared ownership keeps the runtime alive after the start result in runtime() has gone out of
    // scope.
    std::shared_ptr<RoutingRuntime> runtime_;
};

// A matched rule does not always name the proxy. x.group.test matches a rule whose set has no
// selection, so Default supplies TrojanA and the rule id is still reported. unmatched.example has
// no domain rule: with the process name curl it gets TrojanA, without one it goes to Final, which
// is SsA.
TEST_F(StoreRouting, DecisionTable) {
    struct Case {
        std::string name;
        ConnectAddr target;
        std::optional<std::string> process;
        std::string proxy;  // "" none, else the proxy's name ("Direct" is id 1)
        std::string protocol;
        std::string first_hop;
        bool rule_matched;
    };
    // In the last case the decision reports the id of Broken although the endpoint is direct and
    // the first hop is the target itself.
    const Case cases[] = {
        {"exact rule", domain_addr("exact.test", 443), {}, "TrojanA", "trojan", "trojan.test:443", true},
        {"exact rule in another case", domain_addr("EXACT.Test", 443), {}, "TrojanA", "trojan", "trojan.test:443", true},
        {"suffix rule", domain_addr("www.suffix.test", 80), {}, "SsA", "shadowsocks", "ss.test:8388", true},
        {"keyword rule", domain_addr("my-keyword-site.example", 443), {}, "Hy2A", "hysteria2", "hy2.test:8443", true},
        {"custom rule", domain_addr("custom.test", 443), {}, "Hy2A", "hysteria2", "hy2.test:8443", true},
        {"rule to the built-in direct proxy", domain_addr("a.direct.test", 8080), {}, "Direct", "direct",
         "a.direct.test:8080", true},
        {"rule of a group without a proxy takes Default", domain_addr("x.group.test", 443), {}, "TrojanA", "trojan",
         "trojan.test:443", true},
        {"no rule takes Final", domain_addr("unmatched.example", 443), {}, "SsA", "shadowsocks", "ss.test:8388", false},
        {"no rule, process name rule", domain_addr("unmatched.example", 443), "curl", "TrojanA", "trojan",
         "trojan.test:443", true},
        {"address without GeoIP rules takes Final", socket_addr("192.0.2.1", 80), {}, "SsA", "shadowsocks",
         "ss.test:8388", false},
        {"selected proxy without endpoint goes direct", domain_addr("a.noendpoint.test", 443), {}, "Broken", "direct",
         "a.noendpoint.test:443", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = resolve(c.target, std::nullopt, c.process);
        // The message dereferences the rejection, which is fine because it is evaluated only when
        // the check fails, that is when a rejection exists.
        EXPECT_FALSE(decision.rejection) << decision.rejection->to_string();
        // The built-in direct proxy has the fixed id 1 and is not looked up by name.
        EXPECT_EQ(decision.proxy_id, c.proxy == "Direct" ? 1 : id(c.proxy));
        EXPECT_EQ(net::protocol_name(decision.endpoint), c.protocol);
        EXPECT_EQ(decision.first_hop.to_string(), c.first_hop);
        EXPECT_EQ(decision.rule_id.has_value(), c.rule_matched);
        EXPECT_EQ(decision.snapshot_id, 1u);
        EXPECT_EQ(decision.target.to_string(), c.target.to_string());
    }
    // Custom rules are reported with their store id negated: id 3 would appear as -3.
    EXPECT_EQ(resolve(domain_addr("custom.test", 443)).rule_id, -custom_rule);
}

// The trojan proxy keeps the sni of its profile line. Hy2A was given none, so the server's host
// name takes its place.
TEST_F(StoreRouting, EndpointsCarryTheStoredSettings) {
    const auto trojan = resolve(domain_addr("exact.test", 443));
    EXPECT_EQ(std::get<net::TrojanEndpoint>(trojan.endpoint),
              (net::TrojanEndpoint{"tpw", "trojan.test", "sni.trojan.test", 443, false}));
    const auto hy2 = resolve(domain_addr("keyword.test", 443));
    EXPECT_EQ(std::get<net::Hysteria2Endpoint>(hy2.endpoint),
              (net::Hysteria2Endpoint{"hpw", "hy2.test", 8443, "hy2.test", false}));
    EXPECT_EQ(hy2.connect_target.to_string(), "keyword.test:443");
}

// A refused decision still carries the id of the chosen proxy, but its endpoint is direct. Callers
// must therefore look at the rejection before they use the endpoint, or the connection would go
// out without the proxy.
TEST_F(StoreRouting, ProxiesNoStageCanSpeakAreRefused) {
    struct Case {
        std::string name;
        ConnectAddr target;
        std::string proxy;
        std::string text;
    };
    const Case cases[] = {
        {"shadowsocks with another cipher", domain_addr("x.old.test", 443), "SsOld",
         "can't carry target x.old.test:443: shadowsocks server ss-old.test:8388 uses a cipher other than "
         "aes-128-gcm, which is not supported"},
        {"hysteria2 with obfuscation", domain_addr("x.obfs.test", 443), "Hy2Obfs",
         "can't carry target x.obfs.test:443: hysteria2 server hy2o.test:8443 asks for obfuscation salamander, which "
         "is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = resolve(c.target);
        ASSERT_TRUE(decision.rejection);
        EXPECT_EQ(decision.rejection->reason, RouteRejectionReason::UnsupportedProxy);
        EXPECT_EQ(decision.rejection->to_string(), "proxy " + std::to_string(id(c.proxy)) + " " + c.text);
        EXPECT_EQ(decision.proxy_id, id(c.proxy));
        EXPECT_TRUE(net::is_direct(decision.endpoint));
    }
    // Forcing the id skips the rules but not this check, so the same proxy is refused here as
    // well.
    const auto forced = resolve(domain_addr("site.test", 443), id("SsOld"));
    ASSERT_TRUE(forced.rejection);
    EXPECT_EQ(forced.rejection->reason, RouteRejectionReason::UnsupportedProxy);
}

// A forced id bypasses the rules: exact.test has a rule for TrojanA, yet the decisions report no
// rule id.
TEST_F(StoreRouting, ForcedProxyIds) {
    const auto direct = resolve(domain_addr("exact.test", 443), 1);
    EXPECT_FALSE(direct.rejection);
    EXPECT_EQ(direct.proxy_id, 1);
    EXPECT_FALSE(direct.rule_id);
    EXPECT_TRUE(net::is_direct(direct.endpoint));

    const auto manual = resolve(domain_addr("exact.test", 443), id("Manual"));
    EXPECT_FALSE(manual.rejection);
    EXPECT_FALSE(manual.rule_id);
    // The server was given as an address, but the first hop keeps it as host text, so it equals a
    // domain parameter and not a socket address.
    EXPECT_EQ(manual.first_hop, net::ProxyConnectParam::from_domain("192.0.2.7", 443));

    // An id that is not in the store rejects the connection and does not fall back to the rules.
    // The first hop is left at the target.
    const auto missing = resolve(domain_addr("exact.test", 443), 99);
    ASSERT_TRUE(missing.rejection);
    EXPECT_EQ(missing.rejection->to_string(), "proxy 99 not found for target exact.test:443");
    EXPECT_FALSE(missing.proxy_id);
    EXPECT_EQ(missing.first_hop.to_string(), "exact.test:443");

    // When a rule selects this proxy the connection goes direct, as the decision table shows. When
    // a caller forces it, the missing endpoint counts as not found.
    const auto unreadable = resolve(domain_addr("exact.test", 443), id("Broken"));
    ASSERT_TRUE(unreadable.rejection);
    EXPECT_EQ(unreadable.rejection->reason, RouteRejectionReason::ForcedProxyNotFound);
}

TEST_F(StoreRouting, ReloadNumbersSnapshotsAndKeepsRulesOnFailure) {
    // This first call also starts the runtime, so snapshot 1 is compiled before the store is
    // changed below.
    EXPECT_TRUE(runtime().has_process_name_rules());
    const auto db_path = store.db_path();

    // Deleting the Final rule set leaves the Default selection for unmatched targets.
    store.exec("DELETE FROM rulesets WHERE name = 'Final'");
    ASSERT_TRUE(runtime().reload(db_path));
    auto unmatched = resolve(domain_addr("unmatched.example", 443));
    EXPECT_EQ(unmatched.snapshot_id, 2u);
    EXPECT_EQ(unmatched.proxy_id, id("TrojanA"));

    // A failing reload keeps the rules and does not use up a generation.
    const auto failed = runtime().reload((store.dir() / "missing" / "vpn.db").string());
    // The parent directory does not exist, so the reload fails while opening the database, before
    // any rule is read.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("open db failed: ")) << failed.error().message;
    // Replaces the rules table with a view of the same columns whose rule_type can't be computed.
    // abs() of the smallest 64-bit integer has no positive counterpart, and SQLite raises an
    // overflow error when a row is read. The database therefore opens and the failure comes during
    // compilation.
    store.exec("ALTER TABLE rules RENAME TO rules_stored");
    store.exec("CREATE VIEW rules AS SELECT id, ruleset_id, abs(-9223372036854775807 - 1) AS rule_type, rule "
               "FROM rules_stored");
    EXPECT_EQ(runtime().reload(db_path).error().message, "compile navigator from db failed");
    EXPECT_EQ(resolve(domain_addr("exact.test", 443)).snapshot_id, 2u);
    EXPECT_EQ(resolve(domain_addr("exact.test", 443)).proxy_id, id("TrojanA"));

    // The view has to go first, because the table can't take back a name that is still in use.
    store.exec("DROP VIEW rules");
    store.exec("ALTER TABLE rules_stored RENAME TO rules");
    store.exec("DELETE FROM rules WHERE rule_type = 5");
    ASSERT_TRUE(runtime().reload(db_path));
    // Two reloads failed since snapshot 2, and the next good one is number 3, so failures left no
    // gap.
    EXPECT_EQ(resolve(domain_addr("exact.test", 443)).snapshot_id, 3u);
    EXPECT_FALSE(runtime().has_process_name_rules());
}

// The store is empty, so no rule or selection takes part and the results depend on the translation
// alone.
TEST(FakeDnsTranslation, RefusalsAndMappedAddresses) {
    TestStore store;
    auto started = start_routing(RoutingMode{}, store.dir().string());
    ASSERT_TRUE(started) << started.error().message;
    auto& runtime = *started->runtime;

    auto map = std::make_shared<fake_dns::FakeDnsMap>();
    map->insert("mapped.test", *dns::IpAddress::parse("198.18.1.5"));
    map->insert("v6.test", *dns::IpAddress::parse("fd00:fa4e::9"));

    // Before fake DNS is attached nothing is refused, not even the TUN network's own addresses.
    EXPECT_FALSE(runtime.translate_target(socket_addr("198.18.0.2", 53)).rejection);
    // The first map attached stays in force. If the empty one below replaced it, mapped.test and
    // v6.test would lose their entries and be refused as unknown.
    runtime.attach_fake_dns(map);
    runtime.attach_fake_dns(std::make_shared<fake_dns::FakeDnsMap>());  // ignored

    struct Case {
        std::string address;
        std::optional<RouteRejectionReason> rejection;
        std::string match_target;
    };
    // The cases sit on both sides of the range limits. Addresses with a third byte of 0 are
    // reserved. The fake range starts one above the third case and ends one below the sixth, so
    // those two pass unchanged. For IPv6, a fourth group of 1 is already outside the range.
    const Case cases[] = {
        {"198.18.0.2", RouteRejectionReason::ReservedVpnIp, "198.18.0.2:53"},
        {"198.18.0.255", RouteRejectionReason::ReservedVpnIp, "198.18.0.255:53"},
        {"198.18.1.0", std::nullopt, "198.18.1.0:53"},
        {"198.18.1.1", RouteRejectionReason::UnknownFakeIp, "198.18.1.1:53"},
        {"198.19.255.254", RouteRejectionReason::UnknownFakeIp, "198.19.255.254:53"},
        {"198.19.255.255", std::nullopt, "198.19.255.255:53"},
        {"198.20.0.1", std::nullopt, "198.20.0.1:53"},
        {"198.18.1.5", std::nullopt, "mapped.test:53"},
        {"fd00:fa4e::5", RouteRejectionReason::UnknownFakeIp, "[fd00:fa4e::5]:53"},
        {"fd00:fa4e::9", std::nullopt, "v6.test:53"},
        {"fd00:fa4e:0:1::5", std::nullopt, "[fd00:fa4e:0:1::5]:53"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto translated = runtime.translate_target(socket_addr(c.address, 53));
        // Compares only the reason; the texts are checked after the loop.
        EXPECT_EQ(translated.rejection ? std::optional(translated.rejection->reason) : std::nullopt, c.rejection);
        EXPECT_EQ(translated.match_target.to_string(), c.match_target);
        // Matching and connecting use the same target. A mapped address becomes its domain with
        // the port kept, while a refused or ordinary address stays as it came.
        EXPECT_EQ(translated.connect_target.to_string(), c.match_target);
    }
    EXPECT_EQ(runtime.translate_target(socket_addr("198.18.0.2", 53)).rejection->to_string(),
              "target 198.18.0.2:53 is inside the reserved VPN subnet");
    EXPECT_EQ(runtime.translate_target(socket_addr("198.18.1.1", 80)).rejection->to_string(),
              "target 198.18.1.1:80 is a fake-DNS address without a live mapping");

    // The decision keeps the inbound target and connects to the mapped domain.
    const auto fake = socket_addr("198.18.1.5", 443);
    const auto decision = runtime.resolve(fake, runtime.translate_target(fake), std::nullopt, std::nullopt);
    EXPECT_EQ(decision.target.to_string(), "198.18.1.5:443");
    EXPECT_EQ(decision.connect_target.to_string(), "mapped.test:443");
    // Nothing is selected in the empty store, so the connection is direct and the first hop is the
    // mapped domain.
    EXPECT_EQ(decision.first_hop, net::ProxyConnectParam::from_domain("mapped.test", 443));

    // A refused translation wins over a forced proxy id.
    const auto reserved = socket_addr("198.18.0.9", 80);
    // Id 1 would be the direct proxy, but the refusal is settled before the forced id is
    // considered, and no proxy id is reported.
    const auto refused = runtime.resolve(reserved, runtime.translate_target(reserved), 1, std::nullopt);
    ASSERT_TRUE(refused.rejection);
    EXPECT_EQ(refused.rejection->reason, RouteRejectionReason::ReservedVpnIp);
    EXPECT_FALSE(refused.proxy_id);
}

TEST(FixedRouting, EveryConnectionTakesTheFixedUpstream) {
    // A fixed mode never touches the store, even with a directory given (here one that can't
    // be one: a plain file).
    testing_support::TempDir dir;
    // Opening for writing creates an empty file. A store can't be created beneath it, so a start
    // that tried to use this path would fail.
    const auto not_a_dir = (dir.path() / "file").string();
    std::FILE* file = std::fopen(not_a_dir.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);

    auto started = start_routing(RoutingMode{RoutingMode::Trojan{"t.test", 443, "pw", "sni.test", false}}, not_a_dir);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->db_path);
    auto& runtime = *started->runtime;
    EXPECT_TRUE(runtime.is_fixed());
    EXPECT_FALSE(runtime.has_process_name_rules());

    // The process name is passed to show that it has no effect here: there are no rules, so
    // neither a rule id nor a proxy id is set.
    for (const auto& target : {domain_addr("any.test", 443), runtime::ConnectAddr(socket_addr("192.0.2.1", 80))}) {
        const auto decision = runtime.resolve(target, runtime.translate_target(target), std::nullopt, "curl");
        EXPECT_FALSE(decision.rejection);
        EXPECT_FALSE(decision.rule_id);
        EXPECT_FALSE(decision.proxy_id);
        EXPECT_EQ(decision.first_hop.to_string(), "t.test:443");
        EXPECT_EQ(std::get<net::TrojanEndpoint>(decision.endpoint).sni.view(), "sni.test");
    }
    // Id 1 means the direct proxy in a store, but a fixed runtime has no proxies to look up, so
    // any forced id here would be unknown.
    const auto forced = runtime.resolve(domain_addr("any.test", 443), runtime.translate_target(domain_addr("any.test", 443)),
                                        1, std::nullopt);
    ASSERT_TRUE(forced.rejection);
    EXPECT_EQ(forced.rejection->to_string(), "proxy 1 not found for target any.test:443");

    // A real store is used so that the error comes from the fixed mode and not from an unusable
    // path.
    TestStore store;
    EXPECT_EQ(runtime.reload(store.db_path()).error().message, "fixed routing runtime cannot be reloaded");
}

TEST(RoutingStartup, DatabaseModeMigratesAndCompilesTheStore) {
    testing_support::TempDir dir;
    // Neither directory exists yet, so a successful start shows that the whole path and the
    // database were created.
    const auto config_dir = (dir.path() / "new" / "zev").string();
    auto started = start_routing(RoutingMode{}, config_dir);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->db_path, (std::filesystem::path(config_dir) / "vpn.db").string());
    EXPECT_FALSE(started->runtime->is_fixed());
    const auto target = domain_addr("a.test", 443);
    const auto decision = started->runtime->resolve(target, started->runtime->translate_target(target), {}, {});
    EXPECT_TRUE(net::is_direct(decision.endpoint));
    // A new store has no rule that matches, no Final proxy and no Default selection.
    // choose_proxy() then ends in its last branch with an empty proxy id, and the connection goes
    // direct.
    EXPECT_FALSE(decision.proxy_id);
    EXPECT_EQ(decision.snapshot_id, 1u);
}

}  // namespace
}  // namespace vpn_stack::routing_runtime
