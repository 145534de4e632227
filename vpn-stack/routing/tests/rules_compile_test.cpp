/*
 * Writes rows into a temporary store, compiles the database file with open_routing_db and checks
 * the Navigator that comes out. The tests cover the order and folding of the rule lists, the map
 * from rule to selected proxy, the endpoint built from each proxy row, and what happens with bad
 * rows, a broken schema or a locked database. Bad values in a single row cost only that row, while
 * an SQL error fails the whole compilation. Throughout, a rule from custom_rules appears under its
 * negated row id.
 */
#include "vpn_stack/routing/rules_compile.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "routing_test_store.hpp"

namespace vpn_stack::load_balance {
namespace {

using testing::TestStore;
using vpn_config::RuleType;

// Compiles what the store has written so far and moves the Navigator out of the snapshot. The
// result does not follow later changes to the store, so a test that alters rows has to call this
// again.
Navigator compile(TestStore& store) {
    auto snapshot = open_routing_db(store.db_path(), 1);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message;
    // EXPECT_TRUE does not stop the function, so this return keeps the lines below from reading a
    // snapshot that was never made; the test then goes on with an empty Navigator.
    if (!snapshot) return {};
    EXPECT_NE(snapshot->navigator(), nullptr);
    return std::move(std::get<Navigator>(snapshot->routes));
}

// rules and custom_rules number their rows separately, so the same id can occur in both; the minus
// sign keeps the two apart in one list.
TEST(RuleLists, LongestFirstRulesBeforeCustomAmongEqualLengths) {
    TestStore store;
    const auto set = store.add_ruleset("Streaming");
    const auto suffix_rule = store.add_rule(set, RuleType::DomainSuffix, "b.test");
    const auto longer_custom = store.add_custom_rule(set, RuleType::DomainSuffix, "a.b.test");
    const auto exact_custom = store.add_custom_rule(set, RuleType::Domain, "one.test");
    const auto exact_rule = store.add_rule(set, RuleType::Domain, "two.test");
    const auto keyword_rule = store.add_rule(set, RuleType::DomainKeyword, "video");
    const auto process_rule = store.add_custom_rule(set, RuleType::ProcessName, "Firefox");

    const auto navigator = compile(store);
    // The custom pattern a.b.test has 8 characters and b.test has 6, so length puts the custom
    // rule first.
    EXPECT_EQ(navigator.suffix_rules, (std::vector<RuleEntry>{{-longer_custom, "a.b.test"}, {suffix_rule, "b.test"}}));
    // Both names have 8 characters, so the tie goes to the row from rules, even though the custom
    // row was inserted first.
    EXPECT_EQ(navigator.exact_rules, (std::vector<RuleEntry>{{exact_rule, "two.test"}, {-exact_custom, "one.test"}}));
    EXPECT_EQ(navigator.keyword_rules, (std::vector<RuleEntry>{{keyword_rule, "video"}}));
    EXPECT_EQ(navigator.process_name_rules, (std::vector<RuleEntry>{{-process_rule, "firefox"}}));
}

TEST(RuleLists, PatternsAreFoldedToLowerCase) {
    TestStore store;
    const auto set = store.add_ruleset("Mixed");
    const auto suffix = store.add_rule(set, RuleType::DomainSuffix, "Example.COM");
    const auto process = store.add_rule(set, RuleType::ProcessName, "Google Chrome*");
    const auto navigator = compile(store);
    EXPECT_EQ(navigator.suffix_rules, (std::vector<RuleEntry>{{suffix, "example.com"}}));
    // Only letters change: the space and the trailing wildcard come through as written.
    EXPECT_EQ(navigator.process_name_rules, (std::vector<RuleEntry>{{process, "google chrome*"}}));
}

TEST(RuleLists, UnreadableRowsAndUnknownTypes) {
    TestStore store;
    const auto set = store.add_ruleset("Set");
    // With a selection on the set, each rule that was read gets an entry in proxy_by_rule, so a
    // missing entry below shows that the row was dropped altogether.
    store.select(set, 1);
    const auto good = store.add_rule(set, RuleType::Domain, "good.test");
    // The schema forbids NULL here; a BLOB rule or a text type are the unreadable rows that remain.
    const auto blob_rule = store.exec("INSERT INTO rules (rule_type, rule, ruleset_id) VALUES (1, x'ff00', " +
                                      std::to_string(set) + ")");
    const auto text_type = store.exec("INSERT INTO rules (rule_type, rule, ruleset_id) VALUES ('domain', 'x.test', " +
                                      std::to_string(set) + ")");
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. The cast stores the
    // bytes as TEXT, so a check of the column type alone would let this row through.
    const auto bad_utf8 = store.exec("INSERT INTO rules (rule_type, rule, ruleset_id) VALUES (1, CAST(x'c328' AS TEXT), " +
                                     std::to_string(set) + ")");
    // The row is well formed and only its type code is one the compiler does not know, which sets
    // it apart from the unreadable rows above.
    const auto unknown_type = store.add_rule(set, static_cast<RuleType>(9), "nine.test");
    const auto custom_geoip = store.add_custom_rule(set, RuleType::GeoIP, "US");

    const auto navigator = compile(store);
    EXPECT_EQ(navigator.exact_rules, (std::vector<RuleEntry>{{good, "good.test"}}));
    EXPECT_TRUE(navigator.proxy_by_rule.contains(good));
    for (auto missing : {blob_rule, text_type, bad_utf8}) EXPECT_FALSE(navigator.proxy_by_rule.contains(missing));
    // A rule of unknown type still gets its selection although it does not show up in the exact
    // list. The custom GeoIP rule is treated alike: it has a selection, under its negated id, but
    // no entry in the country map.
    EXPECT_EQ(navigator.proxy_by_rule.at(unknown_type), 1);
    EXPECT_EQ(navigator.proxy_by_rule.at(-custom_geoip), 1);
    EXPECT_TRUE(navigator.geoip_rule_by_country.empty());
}

TEST(Selections, RuleSetsAndDefaultAndFinal) {
    TestStore store;
    const auto proxy = store.add_proxy_row("protocol, domain, port, password", "1, 'p.test', 443, 'pw'");
    const auto selected = store.add_ruleset("Selected");
    const auto unselected = store.add_ruleset("Unselected");
    const auto rule = store.add_rule(selected, RuleType::Domain, "a.test");
    const auto custom = store.add_custom_rule(selected, RuleType::DomainKeyword, "b");
    const auto other = store.add_rule(unselected, RuleType::Domain, "c.test");
    store.select(selected, proxy);

    auto navigator = compile(store);
    EXPECT_EQ(navigator.proxy_by_rule.at(rule), proxy);
    EXPECT_EQ(navigator.proxy_by_rule.at(-custom), proxy);
    // A rule in a set without a selection is left out of the map instead of being stored with an
    // empty value; choose_proxy relies on that absence to fall back to the default.
    EXPECT_FALSE(navigator.proxy_by_rule.contains(other));
    EXPECT_FALSE(navigator.default_proxy);
    EXPECT_FALSE(navigator.final_proxy);

    // The Default and Final rule sets are not added by this test; they come with a new store and
    // are looked up by name. Until they have a selection, both proxies stay unset, as checked
    // above.
    store.select(store.ruleset_id("Default"), 1);
    store.select(store.ruleset_id("Final"), proxy);
    navigator = compile(store);
    EXPECT_EQ(navigator.default_proxy, 1);
    EXPECT_EQ(navigator.final_proxy, proxy);

    // Deleting the Final rule set leaves no final selection; compilation still succeeds.
    store.exec("DELETE FROM rulesets WHERE name = 'Final'");
    navigator = compile(store);
    EXPECT_EQ(navigator.default_proxy, 1);
    EXPECT_FALSE(navigator.final_proxy);
}

// Each case inserts one proxy row and states the endpoint it must compile to, or none if the row
// has to be skipped. Skipping must not fail the compilation, because compile expects success in
// each case.
TEST(Proxies, EndpointsByProtocolAndColumn) {
    using net::ShadowsocksCipher;
    // The values of each case are matched to these 14 columns by position, so a column added here
    // needs a value in each case.
    const std::string columns =
        "protocol, domain, port, password, sni, skip_cert_verify, obfs, obfs_host, tfo, udp_relay, encrypt_method, "
        "hysteria2_obfs, hysteria2_obfs_password, hysteria2_pin_sha256";
    struct Case {
        std::string name;
        std::string values;
        std::optional<net::ProxyEndpoint> expected;
    };
    const auto hy2 = [](const char* sni, bool skip) {
        return net::Hysteria2Endpoint{"pw", "h.test", 443, sni, skip};
    };
    // Some near neighbours differ on purpose. Port 0 is accepted while -1 and 65536 drop the row.
    // A NULL or empty sni falls back to the host, yet an empty hysteria2 obfs or pin stays an
    // empty text and only NULL means absent. A NULL cipher or code 2 still gives an endpoint,
    // marked Unsupported, but a text cipher drops it. Columns that belong to another protocol are
    // ignored, as the trojan row with an empty sni shows.
    const Case cases[] = {
        {"trojan", "1, 't.test', 443, 'pw', 'sni.test', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         net::TrojanEndpoint{"pw", "t.test", "sni.test", 443, true}},
        {"trojan without sni or verification flag",
         "1, 't.test', 443, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         net::TrojanEndpoint{"pw", "t.test", "t.test", 443, false}},
        {"trojan with an empty sni", "1, 't.test', 0, 'pw', '', 0, 0, 'x', 1, 1, 5, 'o', 'p', 'q'",
         net::TrojanEndpoint{"pw", "t.test", "t.test", 0, false}},
        {"trojan without password", "1, 't.test', 443, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"trojan with port 65536", "1, 't.test', 65536, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"trojan with port -1", "1, 't.test', -1, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"trojan with a text port", "1, 't.test', 'https', 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"trojan with a BLOB host", "1, x'01', 443, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"shadowsocks", "2, 's.test', 8388, 'pw', NULL, NULL, 1, 'cdn.test', 0, 1, 1, NULL, NULL, NULL",
         net::ShadowsocksEndpoint{"pw", "s.test", "cdn.test", 8388, false, true, true, ShadowsocksCipher::Aes128Gcm}},
        // Options a profile did not give are stored as NULL and mean off.
        {"shadowsocks with NULL flags", "2, 's.test', 8388, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL",
         net::ShadowsocksEndpoint{"pw", "s.test", "", 8388, false, false, false, ShadowsocksCipher::Aes128Gcm}},
        {"shadowsocks with another cipher", "2, 's.test', 8388, 'pw', NULL, NULL, 0, NULL, 0, 0, NULL, NULL, NULL, NULL",
         net::ShadowsocksEndpoint{"pw", "s.test", "", 8388, false, false, false, ShadowsocksCipher::Unsupported}},
        {"shadowsocks with cipher code 2", "2, 's.test', 8388, 'pw', NULL, NULL, 0, NULL, 0, 0, 2, NULL, NULL, NULL",
         net::ShadowsocksEndpoint{"pw", "s.test", "", 8388, false, false, false, ShadowsocksCipher::Unsupported}},
        {"shadowsocks with a text cipher", "2, 's.test', 8388, 'pw', NULL, NULL, 0, NULL, 0, 0, 'aes', NULL, NULL, NULL",
         std::nullopt},
        {"hysteria2", "3, 'h.test', 443, 'pw', 'sni.test', 1, NULL, NULL, NULL, NULL, NULL, 'salamander', 'k', 'ab'",
         hy2("sni.test", true).with_optional_settings(net::SharedText("salamander"), net::SharedText("k"),
                                                      net::SharedText("ab"))},
        {"hysteria2 keeps empty texts apart from absent ones",
         "3, 'h.test', 443, 'pw', '', NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, ''",
         hy2("h.test", false).with_optional_settings(net::SharedText(""), std::nullopt, net::SharedText(""))},
        {"direct protocol", "0, 'd.test', 1, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"unknown protocol", "7, 'd.test', 1, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
        {"text protocol", "'trojan', 'd.test', 1, 'pw', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps the rows of earlier cases out of the compiled map.
        TestStore store;
        const auto id = store.add_proxy_row(columns, c.values);
        const auto navigator = compile(store);
        EXPECT_FALSE(navigator.proxies.contains(1)) << "the built-in Direct proxy has no endpoint";
        if (c.expected) {
            // The map is keyed by 32-bit ids while SQLite row ids are 64-bit, hence the cast.
            // ASSERT is needed because at() below would throw on a missing key.
            ASSERT_TRUE(navigator.proxies.contains(static_cast<std::int32_t>(id)));
            EXPECT_EQ(navigator.proxies.at(static_cast<std::int32_t>(id)), *c.expected);
        } else {
            EXPECT_FALSE(navigator.proxies.contains(static_cast<std::int32_t>(id)));
        }
    }
}

TEST(Failures, OpenAndSchemaErrors) {
    testing_support::TempDir empty;
    auto missing = open_routing_db((empty.path() / "vpn.db").string(), 1);
    ASSERT_FALSE(missing);
    // An open error carries SQLite's own text after the prefix; the schema errors further down
    // give one fixed message.
    EXPECT_EQ(missing.error().message, "open db failed: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(empty.path() / "vpn.db")) << "compilation must never create the file";

    TestStore store;
    // The table and its rows stay in place, so the failure comes solely from the column that the
    // compiler's query names.
    store.exec("ALTER TABLE proxies DROP COLUMN hysteria2_pin_sha256");
    auto no_column = open_routing_db(store.db_path(), 1);
    ASSERT_FALSE(no_column);
    EXPECT_EQ(no_column.error().message, "compile navigator from db failed");

    TestStore no_table;
    no_table.exec("DROP TABLE custom_rules");
    EXPECT_EQ(open_routing_db(no_table.db_path(), 1).error().message, "compile navigator from db failed");
}

TEST(Failures, ReadErrorInTheMiddleOfTheRowsFailsTheCompilation) {
    TestStore store;
    const auto set = store.add_ruleset("Set");
    for (int i = 0; i < 5; ++i) store.add_rule(set, RuleType::Domain, "r" + std::to_string(i) + ".test");
    // A view standing in for the table whose third row fails while it is being read.
    store.exec("ALTER TABLE rules RENAME TO rules_stored");
    // The subtraction gives the smallest 64-bit integer, which has no positive counterpart, so abs
    // raises an overflow error. It is evaluated only for id 3, so the query prepares well and
    // fails while stepping, after good rows were delivered.
    store.exec(
        "CREATE VIEW rules AS SELECT id, ruleset_id, "
        "CASE WHEN id = 3 THEN abs(-9223372036854775807 - 1) ELSE rule_type END AS rule_type, rule FROM rules_stored");
    auto snapshot = open_routing_db(store.db_path(), 1);
    // The rows read before the error must not come back as a shorter rule list, since traffic
    // would then be routed by incomplete rules.
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message, "compile navigator from db failed");
}

TEST(Concurrency, WaitsForAWriterThatHoldsTheDatabase) {
    TestStore store;
    store.add_rule(store.add_ruleset("Set"), RuleType::Domain, "held.test");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.db_path().c_str(), &writer), SQLITE_OK);
    // The lock is taken here and not in the thread, so it is certain to be held before
    // open_routing_db starts.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto snapshot = open_routing_db(store.db_path(), 4);
    // Joining comes first because the thread still uses the writer handle, and because a failed
    // ASSERT would leave the function and destroy a joinable thread, which ends the program.
    release.join();
    sqlite3_close(writer);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // The generation is the number passed to open_routing_db, carried over unchanged.
    EXPECT_EQ(snapshot->generation, 4u);
    EXPECT_EQ(snapshot->navigator()->exact_rules.size(), 1u);
}

}  // namespace
}  // namespace vpn_stack::load_balance
