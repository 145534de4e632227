// Rule sets, selections, custom rules and no-proxy entries.

#include <functional>

#include "store_fixture.hpp"

namespace vpn_config::testing {
namespace {

// Checks rule sets, the proxy selected for each, custom rules and no-proxy entries through the
// store's calls, with SQL to set up or inspect rows those calls do not show. A new store already
// holds Default (1) and Final (2), so tests use these ids directly and the first added rule set
// gets 3. Rules reach a set from a downloaded list or by direct insert, while custom rules have a
// table of their own. Failure tests take a snapshot before the call and expect an equal one after
// it.
class RulesetStoreTest : public StoreTest {
protected:
    // The same share link serves for each proxy, since the tests tell them apart only by name and
    // id.
    std::int64_t add_proxy(const std::string& name) {
        return store_.add_trojan_url(name, "trojan://pw@h").value();
    }
};

TEST_F(RulesetStoreTest, NewStoreHasDefaultAndFinal) {
    EXPECT_EQ(store_.list_rulesets().value(),
              (std::vector<RulesetRecord>{{1, "Default", std::nullopt, 0}, {2, "Final", std::nullopt, 0}}));
    // Both built-in rule sets start without a selection; Final gets one only from a call or an
    // import.
    EXPECT_TRUE(store_.list_selections().value().empty());
    EXPECT_TRUE(store_.list_custom_rules().value().empty());
    EXPECT_TRUE(store_.list_no_proxy_entries().value().empty());
    EXPECT_EQ(store_.refresh_rulesets().value(), 0);
}

// Blank texts are caught by the store's own checks, with the name reported before the URL, and an
// em space ("\xE2\x80\x83") counts as blank too. Unknown ids in an insert are left to the foreign
// keys, so SQLite's text appears in the error. Rule set 1 exists, but deleting its selection still
// fails because it has none.
TEST_F(RulesetStoreTest, ValidationAndNotFoundTexts) {
    expect_failures_change_nothing({
        {[&] { return without_value(store_.add_ruleset(" ")); }, "name cannot be empty"},
        {[&] { return without_value(store_.add_ruleset_url("", "")); }, "name cannot be empty"},
        {[&] { return without_value(store_.add_ruleset_url("R", "\t")); }, "subscribe url cannot be empty"},
        // The emptiness check comes before the GeoIP check.
        {[&] { return without_value(store_.add_custom_rule(1, RuleType::GeoIP, " ")); }, "rule cannot be empty"},
        {[&] { return without_value(store_.add_custom_rule(1, RuleType::GeoIP, "CN")); },
         "custom rules do not support geoip"},
        {[&] { return without_value(store_.add_custom_rule(99, RuleType::Domain, "a.example")); },
         "insert custom rule failed: FOREIGN KEY constraint failed"},
        {[&] { return without_value(store_.add_no_proxy_entry(" \xE2\x80\x83 ")); }, "no proxy entry cannot be empty"},
        {[&] { return store_.delete_ruleset(99); }, "ruleset 99 not found"},
        {[&] { return store_.delete_selection(1); }, "selection for ruleset 1 not found"},
        {[&] { return store_.delete_custom_rule(5); }, "custom rule 5 not found"},
        {[&] { return store_.delete_no_proxy_entry(7); }, "no proxy entry 7 not found"},
        {[&] { return store_.set_selection(1, 99); }, "insert selection failed: FOREIGN KEY constraint failed"},
        {[&] { return store_.set_selection(99, 1); }, "insert selection failed: FOREIGN KEY constraint failed"},
    });
}

TEST_F(RulesetStoreTest, RuleSetsCountTheirRulesButNotCustomRules) {
    // The outer spaces are part of the stored name, and a second rule set may have the very same
    // name.
    const auto id = store_.add_ruleset("  Mine  ").value();
    EXPECT_EQ(id, 3);
    const auto same_name = store_.add_ruleset("  Mine  ").value();
    // Two plain rules for the first set, which must give a count of 2. The custom rule added next
    // must not raise it to 3.
    exec(fmt::format("INSERT INTO rules (rule_type, rule, ruleset_id) VALUES (1, 'a', {0}), (2, 'b', {0})", id));
    ASSERT_TRUE(store_.add_custom_rule(id, RuleType::DomainKeyword, "k").has_value());
    // A blank stored URL reads as none.
    exec("INSERT INTO rule_subscribes (url) VALUES (' ')");
    exec("UPDATE rulesets SET rule_subscribe_url = ' ' WHERE id = 1");
    const auto rulesets = store_.list_rulesets().value();
    ASSERT_EQ(rulesets.size(), 4u);
    EXPECT_EQ(rulesets[0], (RulesetRecord{1, "Default", std::nullopt, 0}));
    EXPECT_EQ(rulesets[2], (RulesetRecord{id, "  Mine  ", std::nullopt, 2}));
    EXPECT_EQ(rulesets[3], (RulesetRecord{same_name, "  Mine  ", std::nullopt, 0}));
}

// Looks up several rules at once. The ids have gaps and are asked for out of order, and unknown
// ones are left out of the result without an error.
TEST_F(RulesetStoreTest, RulesAreMappedToTheirRuleSetsAndMissingIdsAreLeftOut) {
    const auto mine = store_.add_ruleset("Mine").value();
    const auto other = store_.add_ruleset("Other").value();
    exec(fmt::format("INSERT INTO rules (id, rule_type, rule, ruleset_id) VALUES (3, 1, 'a', {0}), (4, 2, 'b', {1}), "
                     "(9, 2, 'c', {0})",
                     mine, other));
    // Custom rules live in their own table: their ids are not rules.
    const auto custom = store_.add_custom_rule(mine, RuleType::Domain, "c.example").value();
    ASSERT_EQ(custom, 1);
    // 9, 4 and 3 are rules. 1 is the id of the custom rule only, and 5 belongs to nothing, so
    // neither may appear in the map.
    const std::vector<std::int64_t> ids{9, 4, 1, 5, 3};
    EXPECT_EQ(store_.ruleset_ids_of_rules(ids).value(),
              (std::map<std::int64_t, std::int64_t>{{3, mine}, {4, other}, {9, mine}}));
    // No ids at all is valid input and gives an empty map.
    EXPECT_TRUE(store_.ruleset_ids_of_rules({}).value().empty());
}

// Of the four lines in the list two become rules: IP-CIDR and the comment are passed over. The
// trailing ",Proxy" of the process rule is dropped, so just "curl" is stored.
TEST_F(RulesetStoreTest, RuleSetFromAUrlStoresItsRulesAndSubscription) {
    const auto url = file_url(write_file("list.txt", "DOMAIN-SUFFIX,ads.example\nIP-CIDR,10.0.0.0/8\n"
                                                     "PROCESS-NAME,curl,Proxy\n# comment\n"));
    const auto id = store_.add_ruleset_url("Ads", url).value();
    EXPECT_EQ(store_.list_rulesets().value().back(), (RulesetRecord{id, "Ads", url, 2}));
    EXPECT_EQ(rows("SELECT rule_type, rule FROM rules ORDER BY id", 2), (std::vector<Row>{{"2", "ads.example"}, {"5", "curl"}}));
    EXPECT_EQ(rows("SELECT url, mmdb_id FROM rule_subscribes", 2), (std::vector<Row>{{url, std::nullopt}}));

    // Only rule sets that a profile import created are downloaded again.
    write_file("list.txt", "DOMAIN,other.example\n");
    // Zero sets refreshed, and the two old rules remain although the file now holds a single
    // different one.
    EXPECT_EQ(store_.refresh_rulesets().value(), 0);
    EXPECT_EQ(count("rules"), 2);

    // Deleting the rule set keeps the subscription row.
    ASSERT_TRUE(store_.delete_ruleset(id).has_value());
    EXPECT_EQ(count("rules"), 0);
    EXPECT_EQ(count("rule_subscribes"), 1);
}

// Both lists change on disk, but only the one that came in through a RULE-SET line may be read
// again.
TEST_F(RulesetStoreTest, RefreshDownloadsOnlyTheListsOfImportedRuleSets) {
    const auto imported = file_url(write_file("imported.txt", "DOMAIN,a.example\n"));
    const auto added = file_url(write_file("added.txt", "DOMAIN,b.example\n"));
    store_.add_config("Local", "[Proxy]\nP = trojan, h, 1, password=x\n\n[Rule]\nRULE-SET," + imported + ",P\n")
        .value();
    store_.add_ruleset_url("Added", added).value();
    write_file("imported.txt", "DOMAIN,c.example\nDOMAIN,d.example\n");
    write_file("added.txt", "");

    // The imported set takes its name from the file and swaps a.example for the two new rules.
    // These are inserted after b.example and so have higher ids, which is why "Added" comes first
    // in the rows. It keeps its rule although its file is now empty.
    EXPECT_EQ(store_.refresh_rulesets().value(), 1);
    EXPECT_EQ(rows("SELECT r.name, u.rule FROM rules u JOIN rulesets r ON r.id = u.ruleset_id ORDER BY u.id", 2),
              (std::vector<Row>{{"Added", "b.example"}, {"imported.txt", "c.example"}, {"imported.txt", "d.example"}}));
}

// Covers a list that cannot be fetched and one that arrives but is refused, since the byte 0xFF
// never occurs in valid UTF-8. One snapshot serves for both calls because neither may write.
TEST_F(RulesetStoreTest, RuleSetFromAUrlThatCannotBeReadWritesNothing) {
    const std::string before = snapshot();
    const auto missing = store_.add_ruleset_url("Ads", file_url(dir_.path() / "missing.txt"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().what().starts_with("request failed: ")) << missing.error().what();
    const auto not_utf8 = store_.add_ruleset_url("Ads", file_url(write_file("bad.txt", "DOMAIN,a\xFF\n")));
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_TRUE(not_utf8.error().what().starts_with("invalid utf8 in response: ")) << not_utf8.error().what();
    EXPECT_EQ(snapshot(), before);
}

// Setting a selection replaces the one the rule set had. Final is set before Default, yet the
// listing comes back in order of rule set id.
TEST_F(RulesetStoreTest, SelectionsKeepOnePerRuleSet) {
    const auto a = add_proxy("A");
    const auto b = add_proxy("B");
    ASSERT_TRUE(store_.set_selection(2, a).has_value());
    ASSERT_TRUE(store_.set_selection(2, b).has_value());
    ASSERT_TRUE(store_.set_selection(1, a).has_value());
    EXPECT_EQ(store_.list_selections().value(),
              (std::vector<SelectionRecord>{{1, "Default", a, "A"}, {2, "Final", b, "B"}}));

    // A proxy that does not exist fails and the old selection stays.
    EXPECT_EQ(store_.set_selection(2, 99).error().what(), "insert selection failed: FOREIGN KEY constraint failed");
    // Index 1 is Final, which must still point to "B" after the failed call.
    EXPECT_EQ(store_.list_selections().value().at(1).proxy_id, b);

    ASSERT_TRUE(store_.delete_selection(2).has_value());
    EXPECT_EQ(store_.list_selections().value(), (std::vector<SelectionRecord>{{1, "Default", a, "A"}}));
    // Deleting the proxy takes its selections.
    ASSERT_TRUE(store_.delete_manual_proxy(a).has_value());
    EXPECT_TRUE(store_.list_selections().value().empty());
}

// The order is that of creation and not grouped by rule set, which is why a rule for Default sits
// between the two for "Mine". Rule text keeps its outer spaces, as in " curl ".
TEST_F(RulesetStoreTest, CustomRulesAreListedInOrderAndGoWithTheirRuleSet) {
    const auto mine = store_.add_ruleset("Mine").value();
    const auto first = store_.add_custom_rule(mine, RuleType::ProcessName, " curl ").value();
    const auto second = store_.add_custom_rule(1, RuleType::Domain, "a.example").value();
    const auto third = store_.add_custom_rule(mine, RuleType::DomainSuffix, "b.example").value();
    EXPECT_EQ(store_.list_custom_rules().value(),
              (std::vector<CustomRuleRecord>{{first, mine, "Mine", RuleType::ProcessName, " curl "},
                                             {second, 1, "Default", RuleType::Domain, "a.example"},
                                             {third, mine, "Mine", RuleType::DomainSuffix, "b.example"}}));
    ASSERT_TRUE(store_.set_selection(mine, 1).has_value());
    ASSERT_TRUE(store_.delete_ruleset(mine).has_value());
    // The two custom rules of "Mine" went with it, and so did its selection; the one for Default
    // stays.
    EXPECT_EQ(count("custom_rules"), 1);
    EXPECT_EQ(count("selections"), 0);
    ASSERT_TRUE(store_.delete_custom_rule(second).has_value());
    EXPECT_EQ(count("custom_rules"), 0);
}

// The other tests in this group store types 1, 2 and 5 in SQL, so 0 and 6 probe just past both
// ends.
TEST_F(RulesetStoreTest, AStoredRuleTypeOutsideTheKnownOnesFailsTheListing) {
    for (const int type : {0, 6, -1}) {
        // Removes the bad row of the previous pass, so the error has to name the current type.
        exec("DELETE FROM custom_rules");
        exec(fmt::format("INSERT INTO custom_rules (rule_type, rule, ruleset_id) VALUES ({}, 'x', 1)", type));
        EXPECT_EQ(store_.list_custom_rules().error().what(), fmt::format("read custom rules failed: unknown rule type {}", type));
    }
}

// Entries are trimmed and lower-cased before they are stored, so the UNIQUE constraint also
// catches a duplicate that differs only in case.
TEST_F(RulesetStoreTest, NoProxyEntriesAreNormalizedAndReplacedAsAWhole) {
    const auto first = store_.add_no_proxy_entry("  Intranet.Example\xC2\xA0").value();
    EXPECT_EQ(store_.list_no_proxy_entries().value(), (std::vector<NoProxyEntryRecord>{{first, "intranet.example"}}));
    EXPECT_EQ(store_.add_no_proxy_entry("INTRANET.example").error().what(),
              "insert no proxy entry failed: UNIQUE constraint failed: no_proxy_entries.value");

    // Six inputs give three entries: the two spellings of host.example become one and the two
    // blank ones are dropped. A duplicate is an error in add_no_proxy_entry but is merged here.
    ASSERT_TRUE(store_.set_no_proxy_entries({" Host.EXAMPLE ", "host.example", "", "  ", "second.org", "\xC3\x89t\xC3\xA9.fr"})
                    .has_value());
    // Fresh ids in the given order; only ASCII letters are lower-cased.
    EXPECT_EQ(store_.list_no_proxy_entries().value(),
              (std::vector<NoProxyEntryRecord>{{first + 1, "host.example"}, {first + 2, "second.org"},
                                               {first + 3, "\xC3\x89t\xC3\xA9.fr"}}));
    ASSERT_TRUE(store_.delete_no_proxy_entry(first + 2).has_value());
    EXPECT_EQ(store_.list_no_proxy_entries().value().size(), 2u);
    // An empty list is a valid replacement and clears the table.
    ASSERT_TRUE(store_.set_no_proxy_entries({}).has_value());
    EXPECT_EQ(count("no_proxy_entries"), 0);
}

// Makes one statement of each write fail and expects the statements before it to be undone.
TEST_F(RulesetStoreTest, AFailureInsideAMultiStatementWriteChangesNothing) {
    const auto proxy = add_proxy("A");
    // This selection and the entry below must exist: SQLite triggers fire once per affected row,
    // so the DELETE cases would not fail on empty tables. They also show whether an old value
    // comes back when the insert after its removal fails.
    ASSERT_TRUE(store_.set_selection(2, proxy).has_value());
    ASSERT_TRUE(store_.set_no_proxy_entries({"kept.example"}).has_value());
    const auto list = file_url(write_file("list.txt", "DOMAIN,a.example\n"));
    struct Case {
        std::string event;
        std::string table;
        std::function<common::Result<void>()> run;
        std::string error;
    };
    // The rule set import appears with three tables, so its rollback is tested at three different
    // points.
    const std::vector<Case> cases = {
        {"INSERT", "selections", [&] { return store_.set_selection(2, 1); }, "insert selection failed: injected"},
        {"DELETE", "selections", [&] { return store_.set_selection(2, 1); }, "delete old selection failed: injected"},
        {"INSERT", "no_proxy_entries", [&] { return store_.set_no_proxy_entries({"a", "b"}); },
         "insert no proxy entry failed: injected"},
        {"DELETE", "no_proxy_entries", [&] { return store_.set_no_proxy_entries({"a"}); },
         "clear no proxy entries failed: injected"},
        {"INSERT", "rules", [&] { return without_value(store_.add_ruleset_url("L", list)); },
         "insert rule failed: injected"},
        {"INSERT", "rule_subscribes", [&] { return without_value(store_.add_ruleset_url("L", list)); },
         "upsert rule subscribe failed: injected"},
        {"INSERT", "rulesets", [&] { return without_value(store_.add_ruleset_url("L", list)); },
         "insert ruleset failed: injected"},
        {"INSERT", "proxies",
         [&] { return without_value(store_.add_ss_url("S", "ss://YWVzLTEyOC1nY206c2VjcmV0@h:1")); },
         "add ss url failed: injected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Each pass has one trigger at a time, dropped at the end so that the next case meets only
        // its own failure.
        inject_failure(c.event, c.table);
        const std::string before = snapshot();
        const auto result = c.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().what(), c.error);
        EXPECT_EQ(snapshot(), before);
        exec("DROP TRIGGER temp.injected_failure");
    }
}

}  // namespace
}  // namespace vpn_config::testing
