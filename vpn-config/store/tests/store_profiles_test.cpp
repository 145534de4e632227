// Profiles and proxies: listing rules, imports and re-imports from local files, deletes
// with their cascades, and failures that must leave the store as it was.

#include <cstdlib>
#include <functional>

#include "store_fixture.hpp"

namespace vpn_config::testing {
namespace {

// Runs profile imports, listings, refreshes and deletes through the store's own calls, then checks
// the resulting records or reads the tables with SQL. Many tests write a profile and its rule list
// as local files and import them by file URL. A refresh is tested by rewriting a file under the
// same name, so the stored URL leads to new text. Failure tests compare a snapshot from before the
// call with one from after it. Many expected counts come from the text built here: two proxies,
// three rule lines that name a proxy, and a FINAL line that selects Direct.
std::string profile_text(const std::string& rule_list_url) {
    return "[Proxy]\n"
           "HK = ss, hk.example.com, 8388, encrypt-method=aes-128-gcm, password=pw\n"
           "JP = trojan, jp.example.com, 443, password=tp\n"
           "\n"
           "[Rule]\n"
           "DOMAIN-SUFFIX,google.com,HK\n"
           "DOMAIN,example.org,JP\n"
           "RULE-SET," + rule_list_url + ",JP\n"
           "FINAL,DIRECT\n";
}

// Both lines become rules when a RULE-SET line pulls this list in. With the two DOMAIN lines of
// the profile text they make the four rows expected in the rules table.
constexpr const char* kRuleList = "DOMAIN-SUFFIX,ads.example\nDOMAIN-KEYWORD,tracker\n";

// Offers two ways to get a profile: a full import from files, and a bare row for states the tests
// need to set exactly, such as a chosen date or a blank URL.
class ProfileStoreTest : public StoreTest {
protected:
    // A subscription served from a local file, with a rule list beside it.
    std::string subscription(const std::string& name = "profile.conf") {
        // The list is written first because its URL goes into the profile text. Its name is
        // derived from the profile's, so "keep.conf" and "gone.conf" refer to different lists and
        // give two rows in rule_subscribes.
        const auto list = write_file("list-" + name, kRuleList);
        return file_url(write_file(name, profile_text(file_url(list))));
    }

    // Inserts the row with SQL and no import, so the profile has no proxies or rule sets and
    // updated_at is exactly the text given.
    std::int64_t insert_profile(const std::string& name, const std::string& url, const std::string& updated_at) {
        auto statement = sqlite::Statement::prepare(
            db(), "INSERT INTO profiles (name, subscribe_url, updated_at) VALUES (?1, ?2, ?3)");
        statement->bind(1, name).bind(2, url).bind(3, updated_at);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns an id.
        EXPECT_TRUE(statement->run().has_value());
        // Must be read before anything else inserts on this connection, since SQLite keeps only
        // the latest row id.
        return db().last_insert_rowid();
    }
};

TEST_F(ProfileStoreTest, NewStoreListsOnlyTheBuiltInProxy) {
    EXPECT_EQ(store_.list_proxies().value(),
              (std::vector<ProxyRecord>{{1, "Direct", ProxyProtocol::Direct, ProxyOrigin::BuiltIn, {}, {}, {}}}));
    EXPECT_TRUE(store_.list_profiles().value().empty());
    EXPECT_TRUE(store_.list_configs().value().empty());
    // With no profiles a refresh succeeds and reports zero; it is not an error.
    EXPECT_EQ(store_.refresh_profiles().value(), 0);
    EXPECT_EQ(store_.config_dir(), dir_.path() / "config");
}

// Stands outside the fixture because it opens a store of its own, with the directory taken from
// the environment.
TEST(ConfigManagerOpen, WithoutADirectoryUsesTheDefaultOne) {
    testing_support::TempDir home;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned. An
    // unset variable is kept apart from an empty one, so that each can be restored as it was.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    auto store = ConfigManager::open();
    // Restored before the first assertion: a failing ASSERT returns at once and would leave the
    // changed variable to the tests that run later in this process.
    previous ? ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(store.has_value()) << store.error().what();
    EXPECT_EQ(store->config_dir(), home.path() / "zev");
    EXPECT_TRUE(std::filesystem::exists(home.path() / "zev" / "vpn.db"));
}

// Pins the order of the checks as well as their texts. When name and URL are both empty the name
// is reported, and "\xC2\xA0", a no-break space in UTF-8, counts as blank.
TEST_F(ProfileStoreTest, RequiredTextsFailBeforeAnyWork) {
    const std::string url = subscription();
    expect_failures_change_nothing({
        {[&] { return without_value(store_.add_profile("  ", url)); }, "name cannot be empty"},
        {[&] { return without_value(store_.add_profile("P", "")); }, "subscribe url cannot be empty"},
        {[&] { return without_value(store_.add_profile("", "")); }, "name cannot be empty"},
        {[&] { return without_value(store_.add_config("\xC2\xA0", "[Proxy]")); }, "name cannot be empty"},
        {[&] { return without_value(store_.add_config("C", " \n")); }, "config cannot be empty"},
        // The text is checked before the profile is looked up.
        {[&] { return store_.update_config(99, ""); }, "config cannot be empty"},
    });
}

TEST_F(ProfileStoreTest, SubscriptionImportWritesProfileProxiesRuleSetsAndSelections) {
    const std::string url = subscription();
    const auto id = store_.add_profile("Sub", url).value();

    const auto profiles = store_.list_profiles().value();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].id, id);
    EXPECT_EQ(profiles[0].name, "Sub");
    EXPECT_EQ(profiles[0].kind, ProfileKind::Profile);
    EXPECT_EQ(profiles[0].subscribe_url, url);
    EXPECT_EQ(profiles[0].proxy_count, 2);
    EXPECT_EQ(profiles[0].updated_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_TRUE(store_.list_configs().value().empty());
    EXPECT_EQ(store_.profile_subscribe_url(id).value(), url);

    const auto proxies = store_.list_proxies().value();
    ASSERT_EQ(proxies.size(), 3u);
    // The built-in proxy holds index 0, so the imported ones start at 1 in the order of the
    // profile. The id is taken from the record itself and is therefore not tested here.
    EXPECT_EQ(proxies[1], (ProxyRecord{proxies[1].id, "HK", ProxyProtocol::Shadowsocks, ProxyOrigin::Profile, id,
                                       "hk.example.com", 8388}));
    EXPECT_EQ(proxies[2].origin, ProxyOrigin::Profile);

    EXPECT_EQ(count("rulesets"), 5);  // Default, Final, two policies, one rule list
    // google.com and example.org from the profile, plus the two lines of the rule list. FINAL adds
    // no rule; it shows up as the selection checked below.
    EXPECT_EQ(count("rules"), 4);
    EXPECT_EQ(count("rule_subscribes"), 1);
    EXPECT_EQ(rows("SELECT r.name, p.name FROM selections s JOIN rulesets r ON r.id = s.ruleset_id "
                   "JOIN proxies p ON p.id = s.proxy_id WHERE r.name = 'Final'",
                   2),
              (std::vector<Row>{{"Final", "Direct"}}));
}

// Profiles as people write them, imported from a file: every supported proxy of the proxy
// section is stored with its password as written, and nothing from the sections after it.
TEST_F(ProfileStoreTest, RealProfilesImportEveryProxyOfTheirProxySection) {
    // One profile text with the rows it must leave in the proxies table, in file order.
    struct Case {
        std::string label;
        std::string text;
        std::vector<Row> proxies;  // name, password
    };
    // Each text holds something that could end the section early or spoil a password. "[Disabled
    // Proxy]" must not pass for the proxy section. "password=a=b=" must give "a=b=", so only the
    // first equals sign separates key from value. Unsupported lines and blank lines are passed
    // over without ending the section, and with CRLF line ends no "\r" may stay in the password.
    const std::vector<Case> cases = {
        {"blank and comment lines between proxies",
         "[General]\nloglevel = notify\n\n[Proxy]\n# Hong Kong\n"
         "HK = ss, 192.0.2.10, 8388, encrypt-method=aes-128-gcm, password=pw1\n\n"
         "// Japan\nJP = trojan, 192.0.2.11, 443, password=pw2, sni=jp.example.com\n"
         "; retired\n   \n\n"
         "US = hysteria2, 192.0.2.12, 443, password=pw3\n\n"
         "[Proxy Group]\nAuto = select, HK, JP, US\n\n[Rule]\nFINAL,Auto\n",
         {{"HK", "pw1"}, {"JP", "pw2"}, {"US", "pw3"}}},
        {"another section right after the proxies",
         "[Proxy]\nHK = ss, 192.0.2.10, 8388, password=pw1\n"
         "[Disabled Proxy]\nOld = trojan, 192.0.2.99, 443, password=old\n",
         {{"HK", "pw1"}}},
        {"base64 padding in passwords",
         "[Proxy]\nHK = ss, 192.0.2.10, 8388, encrypt-method=aes-128-gcm, password=YWJjZA==\n"
         "JP = trojan, 192.0.2.11, 443, password = c2VjcmV0IQ== , sni=jp.example.com\n"
         "KR = trojan, 192.0.2.13, 443, password=a=b=\n",
         {{"HK", "YWJjZA=="}, {"JP", "c2VjcmV0IQ=="}, {"KR", "a=b="}}},
        {"only unsupported lines before a blank line",
         "[Proxy]\nWeb = http, 192.0.2.20, 8080\nSocks = socks5, 192.0.2.21, 1080\n\n"
         "HK = ss, 192.0.2.10, 8388, password=pw1\n",
         {{"HK", "pw1"}}},
        {"saved with a byte order mark and CRLF line ends",
         "\xEF\xBB\xBF[Proxy]\r\nHK = ss, 192.0.2.10, 8388, password=pw1\r\n\r\n# Japan\r\n"
         "JP = trojan, 192.0.2.11, 443, password=YWJjZA==\r\n[Rule]\r\nFINAL,DIRECT\r\n",
         {{"HK", "pw1"}, {"JP", "YWJjZA=="}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        // The index gives each case its own file, so no case overwrites the source of an earlier
        // one.
        const auto url = file_url(write_file(fmt::format("real-{}.conf", i), c.text));
        const auto id = store_.add_profile("Real", url);
        ASSERT_TRUE(id.has_value()) << id.error().what();
        // Filtered by profile because the proxies of earlier cases stay in the same store.
        EXPECT_EQ(rows(fmt::format("SELECT name, password FROM proxies WHERE profile_id = {} ORDER BY id", *id), 2),
                  c.proxies);
    }
}

// Follows one local configuration from its import to its update, which must reconcile proxies by
// name but rebuild the rule sets.
TEST_F(ProfileStoreTest, LocalConfigurationsAreListedAndUpdatedAsConfigs) {
    const auto list = file_url(write_file("list.txt", kRuleList));
    const auto id = store_.add_config("Local", profile_text(list)).value();
    const auto configs = store_.list_configs().value();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].kind, ProfileKind::Config);
    EXPECT_EQ(configs[0].subscribe_url, std::nullopt);
    EXPECT_EQ(store_.list_proxies().value()[1].origin, ProxyOrigin::Config);
    // A configuration without a URL is a successful lookup with no value, unlike an unknown id,
    // which is an error.
    EXPECT_EQ(store_.profile_subscribe_url(id).value(), std::nullopt);

    // Kept from before the update, to prove that the row was changed in place. Cells are optional
    // text, hence the conversion to a number below.
    const auto hk_id = rows("SELECT id FROM proxies WHERE name = 'HK'", 1).at(0).at(0);
    // If "HK" has id 2, "JP" had 3, and the new "KR" is expected at 4: the id of the dropped proxy
    // is not handed out again. That is the "+ 2" in the expected rows.
    ASSERT_TRUE(store_.update_config(id, "[Proxy]\nHK = ss, new.example.com, 1, password=x\nKR = ss, k, 2, password=y\n")
                    .has_value());
    // "HK" keeps its id; "JP" is gone; the rule sets of the previous import are replaced.
    EXPECT_EQ(rows("SELECT id, domain FROM proxies WHERE profile_id IS NOT NULL ORDER BY id", 2),
              (std::vector<Row>{{hk_id, "new.example.com"}, {std::to_string(std::stoll(*hk_id) + 2), "k"}}));
    // Only Default and Final remain, since the new text has no rule section. The rule list lost
    // its last user, so its subscription row goes too.
    EXPECT_EQ(count("rulesets"), 2);
    EXPECT_EQ(count("rule_subscribes"), 0);
}

// A URL made only of spaces has to be treated as absent by the listing, the refresh and the update
// alike. The row is inserted with SQL because add_profile rejects a blank URL.
TEST_F(ProfileStoreTest, BlankSubscriptionUrlMeansLocalConfiguration) {
    const auto id = insert_profile("Blank", " ", "2026-01-01 00:00:00");
    const auto configs = store_.list_configs().value();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].subscribe_url, std::nullopt);
    EXPECT_EQ(store_.refresh_profile(id).error().what(), fmt::format("profile {} does not have a subscribe url", id));
    // Accepted only for local configurations; a profile with a real URL gets "is not a local
    // config" in the next test.
    EXPECT_TRUE(store_.update_config(id, "[Proxy]\nA = trojan, a, 1, password=p\n").has_value());
    EXPECT_EQ(store_.list_configs().value().at(0).proxy_count, 1);
}

// The import gives its proxies the ids after the built-in one, so proxy 2 exists but belongs to
// the profile. It gets the same "not found" text as the unknown id 99. The built-in proxy 1 is
// refused with its own text by each of the three delete calls.
TEST_F(ProfileStoreTest, LookupsByIdReportMissingAndWrongKinds) {
    const auto sub = store_.add_profile("Sub", subscription()).value();
    expect_failures_change_nothing({
        {[&] { return store_.update_config(sub, "[Proxy]"); }, fmt::format("profile {} is not a local config", sub)},
        {[&] { return store_.update_config(99, "[Proxy]"); }, "profile 99 not found"},
        {[&] { return store_.refresh_profile(99); }, "profile 99 not found"},
        {[&] { return without_value(store_.profile_subscribe_url(-1)); }, "profile -1 not found"},
        {[&] { return store_.delete_profile(99); }, "profile 99 not found"},
        {[&] { return store_.delete_manual_proxy(1); }, "cannot delete the built-in direct proxy"},
        {[&] { return store_.delete_ss_url(1); }, "cannot delete the built-in direct proxy"},
        {[&] { return store_.delete_hysteria2_url(1); }, "cannot delete the built-in direct proxy"},
        {[&] { return store_.delete_manual_proxy(2); }, "manual proxy 2 not found"},  // belongs to the profile
        {[&] { return store_.delete_manual_proxy(99); }, "manual proxy 99 not found"},
    });
}

// "C" and "A" share a date, so the higher id decides and "C" comes first; "B" is a day older.
// "Local" has the newest date of all but no URL, so it must be missing here.
TEST_F(ProfileStoreTest, ProfilesComeMostRecentlyUpdatedFirstThenByDescendingId) {
    const auto a = insert_profile("A", "https://a.example/", "2026-01-02 00:00:00");
    const auto b = insert_profile("B", "https://b.example/", "2026-01-01 00:00:00");
    const auto c = insert_profile("C", "https://c.example/", "2026-01-02 00:00:00");
    insert_profile("Local", "", "2026-01-03 00:00:00");
    std::vector<std::int64_t> ids;
    const auto profiles = store_.list_profiles().value();
    for (const auto& p : profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{c, a, b}));
}

// An unknown protocol number and a NULL both read as Direct. The origin comes from the owner: none
// means Manual, and a profile without a URL means Config. The ports 0 and 65535 are the two ends
// of the accepted range.
TEST_F(ProfileStoreTest, ProxyRowsBecomeRecordsByTheListingRules) {
    const auto local = insert_profile("L", "", "2026-01-01 00:00:00");
    // Explicit ids keep the rows behind the built-in proxy in a known order.
    exec("INSERT INTO proxies (id, name, protocol, domain, port) VALUES (10, 'unknown', 7, 'h', 0)");
    exec("INSERT INTO proxies (id, name, protocol, port) VALUES (11, 'null protocol', NULL, 65535)");
    exec(fmt::format("INSERT INTO proxies (id, name, protocol, profile_id) VALUES (12, 'local', 1, {})", local));
    const auto proxies = store_.list_proxies().value();
    ASSERT_EQ(proxies.size(), 4u);
    EXPECT_EQ(proxies[1], (ProxyRecord{10, "unknown", ProxyProtocol::Direct, ProxyOrigin::Manual, {}, "h", 0}));
    EXPECT_EQ(proxies[2], (ProxyRecord{11, "null protocol", ProxyProtocol::Direct, ProxyOrigin::Manual, {}, {}, 65535}));
    EXPECT_EQ(proxies[3], (ProxyRecord{12, "local", ProxyProtocol::Trojan, ProxyOrigin::Config, local, {}, {}}));
}

// One bad row fails the listing as a whole and is neither skipped nor clamped.
TEST_F(ProfileStoreTest, AProxyWithAnImpossiblePortFailsTheWholeListing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"70000", "read proxies failed: port 70000 is out of range"},
        {"-1", "read proxies failed: port -1 is out of range"},
        {"'https'", "read proxies failed: port 'https' is not an integer"},
    };
    for (const auto& [port, error] : cases) {
        // Frees id 5 for the next bad row, so each pass has just one and the error must name its
        // port. On the first pass there is nothing to delete.
        exec("DELETE FROM proxies WHERE id = 5");
        exec("INSERT INTO proxies (id, name, port) VALUES (5, 'bad', " + port + ")");
        EXPECT_EQ(store_.list_proxies().error().what(), error);
        // The row has no protocol set, yet the share link listing fails on it with the same text
        // as the full listing.
        EXPECT_EQ(store_.list_ss_urls().error().what(), error);
    }
}

TEST_F(ProfileStoreTest, DeletingAProfileTakesItsProxiesRuleSetsSelectionsAndOrphanedLists) {
    // The two subscriptions have the same proxy names and rules but separate rule lists, so a
    // delete that matched by name instead of by owner would damage "Keep".
    const auto keep = store_.add_profile("Keep", subscription("keep.conf")).value();
    const auto gone = store_.add_profile("Gone", subscription("gone.conf")).value();
    const auto manual = store_.add_trojan_url("Manual", "trojan://pw@h").value();
    // One row for each count. UNION ALL matters because a plain UNION would merge the two rows if
    // the counts were equal.
    const std::string keep_rows =
        fmt::format("SELECT COUNT(*) FROM proxies WHERE profile_id = {0} UNION ALL "
                    "SELECT COUNT(*) FROM rulesets WHERE source_profile_id = {0}",
                    keep);
    const auto keep_before = rows(keep_rows, 1);
    EXPECT_EQ(count("rule_subscribes"), 2);

    ASSERT_TRUE(store_.delete_profile(gone).has_value());
    EXPECT_EQ(count("profiles"), 1);
    EXPECT_EQ(count("proxies"), 4);   // Direct, the two of "Keep", the share link
    EXPECT_EQ(count("rulesets"), 5);  // Default, Final and the three of "Keep"
    EXPECT_EQ(count("rules"), 4);
    // Final still selects Direct because neither that rule set nor that proxy belongs to the
    // deleted profile.
    EXPECT_EQ(count("selections"), 4);  // "Keep"'s three and Final -> Direct
    EXPECT_EQ(count("rule_subscribes"), 1);
    EXPECT_EQ(rows(keep_rows, 1), keep_before);
    EXPECT_EQ(rows(fmt::format("SELECT name FROM proxies WHERE id = {}", manual), 1), (std::vector<Row>{{"Manual"}}));
    // The second delete finds nothing and says so, so a repeated delete is an error.
    EXPECT_EQ(store_.delete_profile(gone).error().what(), fmt::format("profile {} not found", gone));
}

// Here a rule set that outlives the profile selects one of its proxies. Default stays but loses
// its selection, and only Final (2) with Direct (1) is left, which the import had set from the
// FINAL line.
TEST_F(ProfileStoreTest, SelectionsOfAProfilesProxiesGoWithTheProfile) {
    const auto id = store_.add_profile("Sub", subscription()).value();
    const auto hk = std::stoll(*rows("SELECT id FROM proxies WHERE name = 'HK'", 1).at(0).at(0));
    ASSERT_TRUE(store_.set_selection(1, hk).has_value());
    ASSERT_TRUE(store_.delete_profile(id).has_value());
    EXPECT_EQ(rows("SELECT ruleset_id, proxy_id FROM selections", 2), (std::vector<Row>{{"2", "1"}}));
}

TEST_F(ProfileStoreTest, RefreshReplacesProxiesAndRulesFromTheNewDownload) {
    const auto list = write_file("list.txt", kRuleList);
    const auto file = write_file("sub.conf", profile_text(file_url(list)));
    const auto id = store_.add_profile("Sub", file_url(file)).value();
    // The new text drops "HK", moves "JP" to another host and no longer mentions the rule list, so
    // old rows of each kind have to disappear.
    write_file("sub.conf", "[Proxy]\nJP = trojan, jp2.example.com, 443, password=tp\n\n[Rule]\nDOMAIN,a.example,JP\n");
    write_file("list.txt", "");

    // The result is the number of profiles refreshed.
    EXPECT_EQ(store_.refresh_profiles().value(), 1);
    EXPECT_EQ(rows("SELECT name, domain FROM proxies WHERE profile_id IS NOT NULL", 2),
              (std::vector<Row>{{"JP", "jp2.example.com"}}));
    // Rule sets made from a policy are named "Surge: " plus the policy, one for each policy in
    // use.
    EXPECT_EQ(rows(fmt::format("SELECT name FROM rulesets WHERE source_profile_id = {}", id), 1),
              (std::vector<Row>{{"Surge: JP"}}));
    EXPECT_EQ(count("rules"), 1);
    EXPECT_EQ(count("rule_subscribes"), 0);
}

TEST_F(ProfileStoreTest, ARefreshThatFailsStopsAndReturnsItsError) {
    // The newer profile comes first and its download fails: nothing is refreshed.
    store_.add_profile("First", subscription("first.conf")).value();
    // Dates are stored to the second, so both imports may carry the same one. The higher id then
    // still puts "Second" ahead of "First".
    store_.add_profile("Second", subscription("second.conf")).value();
    std::filesystem::remove(dir_.path() / "second.conf");
    const std::string before = snapshot();

    const auto refreshed = store_.refresh_profiles();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(refreshed.error().what().starts_with("request failed: ")) << refreshed.error().what();
    EXPECT_EQ(snapshot(), before);
}

// Breaks imports at different depths, from the download to the last kinds of row written, for both
// new and existing profiles. Each failure must undo what the earlier steps had already stored.
TEST_F(ProfileStoreTest, FailedImportsLeaveTheStoreAsItWas) {
    const auto existing = store_.add_profile("Existing", subscription()).value();
    const std::string missing = file_url(dir_.path() / "missing.conf");
    const std::string updated = "[Proxy]\nNEW = ss, n, 1, password=p\n\n[Rule]\nDOMAIN,b.example,NEW\n";
    // The subscription changes, so a re-import that kept only part of its work would show.
    write_file("profile.conf", updated);
    // The trigger fields name the statement that is made to fail; empty ones mean the input itself
    // causes the error.
    struct Case {
        std::string label;
        std::string trigger_event;  // "" for none
        std::string trigger_table;
        std::function<common::Result<void>()> run;
        std::string error;  // exact text, or a prefix ending in ": " for a download error
    };
    // The last case depends on the rewritten file: it no longer lists "HK" and "JP", so the
    // re-import has to delete them and thereby reaches the trigger.
    const std::vector<Case> cases = {
        {"download fails", "", "", [&] { return without_value(store_.add_profile("New", missing)); },
         "request failed: "},
        {"no proxies", "", "", [&] { return without_value(store_.add_config("New", "[Rule]\nFINAL,DIRECT\n")); },
         "proxy list is empty"},
        {"new profile, rule import fails", "INSERT", "rules",
         [&] { return without_value(store_.add_config("New", updated)); }, "insert rule failed: injected"},
        {"re-import, rule import fails", "INSERT", "rules", [&] { return store_.refresh_profile(existing); },
         "insert rule failed: injected"},
        {"new profile, selection fails", "INSERT", "selections",
         [&] { return without_value(store_.add_config("New", updated)); },
         "insert ruleset selection failed: injected"},
        {"re-import, proxies fail", "DELETE", "proxies", [&] { return store_.refresh_profile(existing); },
         "delete old proxies failed: injected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.trigger_event.empty()) inject_failure(c.trigger_event, c.trigger_table);
        const std::string before = snapshot();
        const auto result = c.run();
        ASSERT_FALSE(result.has_value());
        // The rest of a download error is not fixed by the test, so only its prefix is compared.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(result.error().what().starts_with(c.error)) << result.error().what();
        } else {
            EXPECT_EQ(result.error().what(), c.error);
        }
        EXPECT_EQ(snapshot(), before);
        // Removed before the next pass, which would otherwise fail on this trigger instead of its
        // own cause.
        if (!c.trigger_event.empty()) exec("DROP TRIGGER temp.injected_failure");
    }
}

// Fails the delete at three of its steps. The same profile serves for all of them, which works
// only because each failed attempt is rolled back in full.
TEST_F(ProfileStoreTest, AFailureInsideDeleteProfileChangesNothing) {
    const auto id = store_.add_profile("Sub", subscription()).value();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"profiles", "delete profile failed: injected"},
        {"rulesets", "delete imported rulesets failed: injected"},
        {"rule_subscribes", "delete orphan rule subscribes failed: injected"},
    };
    const std::string before = snapshot();
    for (const auto& [table, error] : cases) {
        SCOPED_TRACE(table);
        inject_failure("DELETE", table);
        EXPECT_EQ(store_.delete_profile(id).error().what(), error);
        EXPECT_EQ(snapshot(), before);
        exec("DROP TRIGGER temp.injected_failure");
    }
    // A missing profile fails after the clean-up steps, which are rolled back with it.
    exec("DELETE FROM rulesets WHERE rule_subscribe_url IS NOT NULL");
    // The rule list rows now have no rule set, so the clean-up inside delete_profile would remove
    // them. They must still be there after the call for the unknown id 99 fails.
    const std::string with_orphan = snapshot();
    EXPECT_EQ(store_.delete_profile(99).error().what(), "profile 99 not found");
    EXPECT_EQ(snapshot(), with_orphan);
}

}  // namespace
}  // namespace vpn_config::testing
