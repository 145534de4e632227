/*
 * Checks how the rule sections of a Surge profile, and the remote lists they name, become rule
 * sets, rules and proxy selections in the database. The text tests cover comments, rule lines and
 * section headers without a database. The import tests serve lists from a temporary directory over
 * a local HTTP server, import the proxies first and the rules second, and compare the whole
 * rulesets table with expected lines. Later tests repeat the import or refresh the lists, to see
 * what survives, what is replaced and what a failure rolls back.
 */
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configdb_http_server.hpp"
#include "db_test_support.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/database/database.hpp"
#include "vpn_config/database/download.hpp"
#include "vpn_config/database/surge_proxy_import.hpp"
#include "vpn_config/database/surge_rule_import.hpp"

namespace vpn_config::configuration::rule {
namespace {

using proxy::ProxyFetcher;
using testing::dump;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::exec;
using ::testing::HasSubstr;
using testing::rows;
using ::testing::StartsWith;

TEST(RuleText, StripComment) {
    // A hash cuts the line wherever it stands, even inside a domain, but two slashes count only at
    // the start or after white space. That keeps the slashes of a URL, and it also means P// note
    // stays part of the policy name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  DOMAIN,a.test,P  ", "DOMAIN,a.test,P"},
        {"", ""},
        {"# note", ""},
        {"; note", ""},
        {"// note", ""},
        {"DOMAIN,a.test,P // note", "DOMAIN,a.test,P"},
        {"DOMAIN,a.test,P// note", "DOMAIN,a.test,P// note"},
        {"DOMAIN,a.test,P\xe3\x80\x80// note", "DOMAIN,a.test,P"},  // ideographic space
        {"DOMAIN,a#b.test,P", "DOMAIN,a"},
        {"RULE-SET,https://x.test/a.list,P", "RULE-SET,https://x.test/a.list,P"},
        {"RULE-SET,https://x.test/a.list,P // https://y", "RULE-SET,https://x.test/a.list,P"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(strip_rule_comment(line), expected) << line;
    // Parts are trimmed after the comment is cut, and empty ones are kept so that later parts do
    // not shift position. An empty line still gives one empty part.
    EXPECT_THAT(rule_line_parts(" a , b,, c # x"), ElementsAre("a", "b", "", "c"));
    EXPECT_THAT(rule_line_parts(""), ElementsAre(""));
}

TEST(RuleText, ParseRuleLine) {
    // The keyword matches in any case while the value keeps its own. A policy is not required
    // here, which lets the same function read lines of remote lists; nullopt stands for an
    // unsupported type, a missing value or a comment.
    const std::vector<std::pair<std::string, std::optional<ParsedRule>>> cases = {
        {"DOMAIN,a.test,Proxy", ParsedRule{RuleType::Domain, "a.test"}},
        {"domain-suffix,Mixed.Test", ParsedRule{RuleType::DomainSuffix, "Mixed.Test"}},
        {"DOMAIN-KEYWORD, key ,P,extra", ParsedRule{RuleType::DomainKeyword, "key"}},
        {"GEOIP,CN,DIRECT", ParsedRule{RuleType::GeoIP, "CN"}},
        {"PROCESS,curl,P", ParsedRule{RuleType::ProcessName, "curl"}},
        {"PROCESS-NAME,curl,P", ParsedRule{RuleType::ProcessName, "curl"}},
        {"DOMAIN,,P", std::nullopt},
        {"DOMAIN", std::nullopt},
        {"IP-CIDR,10.0.0.0/8,DIRECT", std::nullopt},
        {"a.bare.test", std::nullopt},
        {"# DOMAIN,a.test,P", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(parse_rule_line(line), expected) << line;
}

TEST(RuleText, SectionHeaders) {
    const std::vector<std::pair<std::string, bool>> headers = {
        {"[Rule Set]", true},   {"[RULE-SET]", true},     {"[rule_set]", true},      {"[RuleSet]", true},
        {"[ Rule Set ]", true}, {"  [rule set]  ", true}, {"[Rule Set] # c", false}, {"[Rule]", false},
    };
    for (const auto& [header, enters] : headers) {
        // The second line is collected only if the header opened the section, so the number of
        // lines shows whether the name matched.
        const auto lines = section_lines(header + "\nA = http://a.test\n", "Rule Set");
        EXPECT_EQ(lines.size(), enters ? 1u : 0u) << header;
    }
    // Blank and comment lines neither end the section nor are collected; a header that is
    // not one (text after "]") is read as a line of the section.
    EXPECT_THAT(
        section_lines("[Rule]\nDOMAIN,a,P\n\n# c\n[Rule] // x\n  DOMAIN,b,P # c\n[Other]\nDOMAIN,c,P\n", "rule"),
        ElementsAre("DOMAIN,a,P", "[Rule] // x", "DOMAIN,b,P # c"));
    // Names are compared after lower-casing and dropping blanks, hyphens and underscores, which is
    // why [RULE-SET] and [rule_set] both match "Rule Set".
    EXPECT_EQ(normalize_section_name(" Rule-Set_2 "), "ruleset2");
}

// The rule sets of the database as "name|url|rules|selected proxy", by id.
std::vector<std::string> rulesets(sqlite::Connection& db) {
    // In SQLite, joining a string with NULL gives NULL, so each nullable part is wrapped in
    // IFNULL. The inner ORDER BY hands the rules to group_concat in id order. A set without URL or
    // rules whose selection is Osaka reads Final|||Osaka.
    return rows(
        db,
        "SELECT r.name || '|' || IFNULL(r.rule_subscribe_url, '') || '|' || "
        "IFNULL((SELECT group_concat(rule_type || ':' || rule, ' ') FROM (SELECT * FROM rules WHERE "
        "ruleset_id = r.id ORDER BY id)), '') || '|' || "
        "IFNULL((SELECT p.name FROM selections s JOIN proxies p ON p.id = s.proxy_id WHERE s.ruleset_id = r.id), '') "
        "FROM rulesets r ORDER BY r.id");
}

// Continues the search behind the inserted text, so a replacement that contains the searched
// string is not expanded again. The searched string must not be empty: it would match at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// BASE and FILEDIR are placeholders for the server's address and the file URL of the temporary
// directory, known only once the fixture runs. The lines mix kept and dropped rules: IP-CIDR is
// unsupported, nopolicy.test has no policy, NotInDirectory has no entry under [Rule Set], and the
// repeated ads.list line must not create a second rule set.
constexpr std::string_view kProfile = R"(# A subscription
[General]
loglevel = notify

[Proxy]
Tokyo = trojan, t.test, 443, password=pw, sni=t.test
Osaka = ss, s.test, 8388, encrypt-method=aes-128-gcm, password=pw
Seoul = hysteria2, h.test, 443, password=pw
Taipei = hy2, h2.test, 443, password=pw

[Proxy Group]
Proxy = select, Tokyo, Osaka

[Rule Set]
Streaming = http, url = BASE/files/streaming.list, update-interval=86400
LocalList = FILEDIR/local.list

[Rule]
DOMAIN,exact.test,Tokyo
domain-suffix,suffix.test,Proxy // the group

DOMAIN-KEYWORD,keyword,Osaka
GEOIP,CN,DIRECT
PROCESS,curl,Seoul
PROCESS-NAME,wget,Seoul
IP-CIDR,10.0.0.0/8,DIRECT
DOMAIN-SUFFIX,nopolicy.test
RULE-SET,BASE/files/ads.list/,REJECT
RULE-SET,BASE/files/ads.list/,REJECT
RULE-SET,Streaming,Taipei
RULE-SET,BASE/files/missing.list,Proxy
RULE-SET,LocalList,DIRECT
RULE-SET,NotInDirectory,DIRECT
FINAL,Osaka,dns-failed
)";

class RuleImport : public ::testing::Test {
protected:
    void SetUp() override {
        // Of these four lines two become rules: the bare domain has no type and IP-CIDR is
        // unsupported. The policy on the last line is not used, since the profile's RULE-SET line
        // decides it.
        write("ads.list",
              "DOMAIN-SUFFIX,ads.test\nads-bare.test\nIP-CIDR,1.2.3.0/24\nDOMAIN,tracker.test,REJECT # c\n");
        write("streaming.list", "DOMAIN-SUFFIX,video.test\r\nPROCESS-NAME,player\r\n");
        write("local.list", "DOMAIN,local.test\n");
        // The server must be running before profile.conf is written, because the text contains its
        // address. No missing.list is created, so requests for it give a 404 until a test writes
        // one.
        auto server = testing::TestHttpServer::start(temp_.path());
        ASSERT_TRUE(server) << server.error().message;
        server_.emplace(std::move(*server));
        base_ = server_->url("");
        file_dir_ = "file://" + temp_.path().string();
        write("profile.conf", profile_text());
        const auto config_dir = temp_.path() / "config";
        auto db = init_db(config_dir);
        ASSERT_TRUE(db) << db.error().message;
        db_.emplace(std::move(*db));
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next request can read it. An existing file is replaced.
    void write(const std::string& name, const std::string& content) { std::ofstream(temp_.path() / name) << content; }

    std::string profile_text() const {
        return replace_all(replace_all(std::string(kProfile), "BASE", base_), "FILEDIR", file_dir_);
    }

    std::string expand(const std::string& text) const {
        return replace_all(replace_all(text, "BASE", base_), "FILEDIR", file_dir_);
    }

    // Downloads and imports a profile the way the store does; returns the profile id.
    std::int64_t import_url(const std::string& url, std::optional<std::int64_t> existing = std::nullopt) {
        auto text = fetch_profile_text(url);
        EXPECT_TRUE(text) << text.error().message;
        const auto fetcher = existing ? ProxyFetcher::existing(*existing) : ProxyFetcher::new_profile("Sub", url);
        // Proxies go in before the rules, because the rule import needs the profile id and looks
        // up policy names among the stored proxies.
        auto id = ProxyFetcher::parse_config_update_db(*db_, fetcher, text.value_or(""));
        EXPECT_TRUE(id) << id.error().message;
        // The source comes from the profile's own URL and decides whether file lists named in the
        // profile may be read.
        auto imported = import_surge_profile_rules(id.value_or(0), text.value_or(""), *db_, profile_source_of(url));
        EXPECT_TRUE(imported) << imported.error().message;
        return id.value_or(0);
    }

    // Imports a local configuration text; returns the rule import's result.
    common::Result<void> import_local(const std::string& text, std::optional<std::int64_t> existing = std::nullopt) {
        // The added proxy P keeps the proxy import from failing with an empty list, which would
        // end this function before any rule was read.
        const std::string full = "[Proxy]\nP = ss, p.test, 1, password=p\n\n" + expand(text);
        const auto fetcher = existing ? ProxyFetcher::existing(*existing) : ProxyFetcher::new_profile("Local", "");
        auto id = ProxyFetcher::parse_config_update_db(*db_, fetcher, full);
        if (!id) return std::unexpected(id.error());
        // Stored before the rule import, so a test can import into the same profile again.
        last_id_ = *id;
        return import_surge_profile_rules(*id, full, *db_, ProfileSource::LocalFile);
    }

    std::vector<std::string> expected_rulesets(bool with_local_list) const {
        // Ordered by id: the two seeded sets, one set per policy in order of first use, then the
        // remote lists in order of their RULE-SET lines. Tests overwrite single entries by index,
        // such as 3 for Surge: Proxy and 7 for ads.list, so adding a line shifts those. Proxy is a
        // group and REJECT no proxy, hence their empty selections; missing.list stays as an empty
        // set although its download failed.
        std::vector<std::string> expected = {
            "Default|||",
            "Final|||Osaka",
            "Surge: Tokyo||1:exact.test|Tokyo",
            "Surge: Proxy||2:suffix.test|",
            "Surge: Osaka||3:keyword|Osaka",
            "Surge: DIRECT||4:CN|Direct",
            "Surge: Seoul||5:curl 5:wget|Seoul",
            expand("ads.list|BASE/files/ads.list/|2:ads.test 1:tracker.test|"),
            expand("Streaming|BASE/files/streaming.list|2:video.test 5:player|Taipei"),
            expand("missing.list|BASE/files/missing.list||"),
        };
        if (with_local_list) expected.push_back(expand("LocalList|FILEDIR/local.list|1:local.test|Direct"));
        return expected;
    }

    // Declared first and so destroyed last, after the server that serves this directory and the
    // connection whose file lies in it.
    testing_support::TempDir temp_;
    std::optional<testing::TestHttpServer> server_;
    std::string base_;
    std::string file_dir_;
    std::optional<sqlite::Connection> db_;
    std::int64_t last_id_ = 0;
};

TEST_F(RuleImport, ProfileOverHttpIgnoresLocalLists) {
    import_url(base_ + "/files/profile.conf");
    EXPECT_THAT(rulesets(*db_), ElementsAreArray(expected_rulesets(false)));
    // Three rows for four HTTP RULE-SET lines: the repeated ads.list shares one subscription.
    EXPECT_THAT(rows(*db_, "SELECT url FROM rule_subscribes ORDER BY url"),
                ElementsAre(expand("BASE/files/ads.list/"), expand("BASE/files/missing.list"),
                            expand("BASE/files/streaming.list")));
    // Ids 1 and 2 are the seeded Default and Final; the sets above them must carry the profile
    // they came from, which later imports and refreshes rely on.
    EXPECT_THAT(rows(*db_, "SELECT DISTINCT source_profile_id FROM rulesets WHERE id > 2"), ElementsAre("1"));
}

TEST_F(RuleImport, ProfileFromALocalFileReadsLocalLists) {
    // Same text, but read through a file URL, so LocalList is imported as well; the lists under
    // BASE still come over HTTP.
    import_url(file_dir_ + "/profile.conf");
    EXPECT_THAT(rulesets(*db_), ElementsAreArray(expected_rulesets(true)));
}

TEST_F(RuleImport, ReimportKeepsProxyIdsCustomRulesAndChangedSelections) {
    const auto url = base_ + "/files/profile.conf";
    const auto profile = import_url(url);
    const auto proxies_before = rows(*db_, "SELECT id, name FROM proxies ORDER BY id");
    // The user picks a proxy for the group rule set, overrides the import's choice for
    // "Surge: Osaka" and adds custom rules to two imported rule sets.
    exec(*db_,
         "INSERT INTO selections (ruleset_id, proxy_id) SELECT id, (SELECT id FROM proxies WHERE name = 'Tokyo') "
         "FROM rulesets WHERE name = 'Surge: Proxy'");
    // An UPDATE, since the import already selected Osaka for this set. Surge: Proxy above had no
    // selection and needed an INSERT.
    exec(*db_,
         "UPDATE selections SET proxy_id = (SELECT id FROM proxies WHERE name = 'Seoul') WHERE ruleset_id = "
         "(SELECT id FROM rulesets WHERE name = 'Surge: Osaka')");
    exec(*db_,
         "INSERT INTO custom_rules (rule_type, rule, ruleset_id) SELECT 1, 'mine.test', id FROM rulesets WHERE "
         "name IN ('Surge: Proxy', 'Streaming')");

    import_url(url, profile);
    EXPECT_EQ(rows(*db_, "SELECT id, name FROM proxies ORDER BY id"), proxies_before);
    auto expected = expected_rulesets(false);
    // Both choices come back although the rule sets were deleted and created anew. The import's
    // own choice of Osaka must not overwrite Seoul.
    expected[3] = "Surge: Proxy||2:suffix.test|Tokyo";
    expected[4] = "Surge: Osaka||3:keyword|Seoul";
    EXPECT_THAT(rulesets(*db_), ElementsAreArray(expected));
    // Custom rules hang on a rule set id, and those ids changed, so they must have been moved to
    // the new set of the same name.
    EXPECT_THAT(
        rows(*db_, "SELECT r.name, c.rule FROM custom_rules c JOIN rulesets r ON r.id = c.ruleset_id ORDER BY c.id"),
        ElementsAre("Surge: Proxy|mine.test", "Streaming|mine.test"));
    // Only the new rule sets remain: ids move on.
    EXPECT_THAT(rows(*db_, "SELECT min(id) FROM rulesets WHERE source_profile_id IS NOT NULL"), ElementsAre("11"));
}

TEST_F(RuleImport, ProfileEdgeCases) {
    struct Case {
        std::string label;
        std::string text;
        std::vector<std::string> imported;  // rule sets after the seeds
        std::string final_proxy;
    };
    // Some cases turn on one detail. DIRECT// note is a policy of its own without a proxy, because
    // no blank precedes the slashes. DOMAIN,c#d.test,DIRECT is cut to DOMAIN,c and dropped for
    // lack of a policy. The same list URL with policies Nobody and P gives two rule sets, while
    // the repeated Nobody line adds none.
    const std::vector<Case> cases = {
        {"no rule sections", "[General]\nx = 1\n", {}, ""},
        {"header with a trailing comment is not a header",
         "[Rule]\nDOMAIN,a.test,P\n[Rule Set] # not a header\nDOMAIN,b.test,P\n",
         {"Surge: P||1:a.test 1:b.test|P"},
         ""},
        {"comments and case of the keyword",
         "[Rule]\nDOMAIN,a.test,DIRECT // note\nDOMAIN,b.test,DIRECT// note\nDOMAIN,c#d.test,DIRECT\n"
         "domain-suffix,d.test,DIRECT\nDOMAIN,,DIRECT\nDOMAIN-SUFFIX,e.test\n",
         {"Surge: DIRECT||1:a.test 2:d.test|Direct", "Surge: DIRECT// note||1:b.test|"},
         ""},
        {"policy matches a proxy name in any case", "[Rule]\nGEOIP,CN,p\n", {"Surge: p||4:CN|P"}, ""},
        {"final names a proxy", "[Rule]\nFINAL,P,dns-failed\n", {}, "P"},
        {"match names a proxy", "[Rule]\nMATCH,direct\n", {}, "Direct"},
        {"final without a policy", "[Rule]\nFINAL\n", {}, ""},
        {"rule set name from a url with a trailing slash",
         "[Rule]\nRULE-SET,BASE/files/missing.list/,Nobody\nRULE-SET,BASE/files/missing.list/,Nobody\n"
         "RULE-SET,BASE/files/missing.list/,P\n",
         {"missing.list|BASE/files/missing.list/||", "missing.list|BASE/files/missing.list/||P"},
         ""},
        {"rule set from the directory, upper-case url key",
         "[Rule Set]\nS = list, URL = BASE/files/streaming.list\n[Rule]\nRULE-SET,S,P\nRULE-SET,Unknown,P\n",
         {"S|BASE/files/streaming.list|2:video.test 5:player|P"},
         ""},
        {"later directory line wins",
         "[Rule Set]\nS = BASE/files/missing.list\nS = BASE/files/streaming.list\n[Rule]\nRULE-SET,S,P\n",
         {"S|BASE/files/streaming.list|2:video.test 5:player|P"},
         ""},
        {"rule-set line with an empty policy is ignored", "[Rule]\nRULE-SET,BASE/files/ads.list,\n", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::TempDir dir;
        auto db = init_db(dir.path());
        ASSERT_TRUE(db);
        // Replaces the connection opened by SetUp or the previous case, so ids start over and no
        // rule sets carry over between cases.
        db_.emplace(std::move(*db));
        auto imported = import_local(c.text);
        ASSERT_TRUE(imported) << imported.error().message;
        // FINAL and MATCH create no rule set of their own; they set the selection of the seeded
        // Final, which is empty when no proxy was named.
        std::vector<std::string> expected = {"Default|||", "Final|||" + c.final_proxy};
        for (const auto& line : c.imported) expected.push_back(expand(line));
        EXPECT_THAT(rulesets(*db_), ElementsAreArray(expected));
    }
}

TEST_F(RuleImport, ExactPolicyNameBeatsTheUpperCaseMatch) {
    // PROXY equals neither name exactly and falls back to the match that ignores case, where the
    // later proxy, b.test, wins. The policy proxy must get a.test, which shows that the exact name
    // is tried first. The two spellings also stay separate rule sets.
    const std::string text =
        "[Proxy]\nproxy = ss, a.test, 1, password=p\nProxy = ss, b.test, 2, password=p\n\n"
        "[Rule]\nDOMAIN,a.test,proxy\nDOMAIN,b.test,PROXY\n";
    auto id = ProxyFetcher::parse_config_update_db(*db_, ProxyFetcher::new_profile("L", ""), text);
    ASSERT_TRUE(id);
    ASSERT_TRUE(import_surge_profile_rules(*id, text, *db_, ProfileSource::LocalFile));
    EXPECT_THAT(rows(*db_,
                     "SELECT r.name, p.domain FROM selections s JOIN rulesets r ON r.id = s.ruleset_id "
                     "JOIN proxies p ON p.id = s.proxy_id ORDER BY r.id"),
                ElementsAre("Surge: proxy|a.test", "Surge: PROXY|b.test"));
}

TEST_F(RuleImport, ReimportWithoutRulesRemovesThePreviousRuleSets) {
    ASSERT_TRUE(import_local("[Rule]\nDOMAIN,a.test,P\nRULE-SET,BASE/files/ads.list,P\n"));
    // A profile without a [Rule] section is a valid import with no rules, not an error: the old
    // sets go, and so does the subscription row that nothing uses any more.
    ASSERT_TRUE(import_local("[General]\n", last_id_));
    EXPECT_THAT(rulesets(*db_), ElementsAre("Default|||", "Final|||"));
    EXPECT_THAT(rows(*db_, "SELECT count(*) FROM rule_subscribes"), ElementsAre("0"));
}

TEST_F(RuleImport, FailingInsertRollsEverythingBack) {
    ASSERT_TRUE(import_local("[Rule]\nDOMAIN,a.test,P\n"));
    exec(*db_,
         "CREATE TRIGGER no_b BEFORE INSERT ON rules WHEN NEW.rule = 'b.test' BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END");
    const std::string before = dump(temp_.path() / "config" / "vpn.db");
    // a2.test precedes b.test under another policy, so work has been done by the time the trigger
    // refuses the second rule. The rollback must undo that and also bring back the rule set of the
    // first import.
    const std::string text = "[Rule]\nDOMAIN,a2.test,P\nDOMAIN,b.test,Q\n";
    auto imported = import_surge_profile_rules(last_id_, text, *db_, ProfileSource::LocalFile);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "insert rule failed: refused");
    EXPECT_EQ(dump(temp_.path() / "config" / "vpn.db"), before);
}

TEST_F(RuleImport, RefreshReplacesRulesOfImportedListsOnly) {
    const auto profile = import_url(base_ + "/files/profile.conf");
    (void)profile;
    // A list the user added by URL is not refreshed.
    exec(*db_, "INSERT OR IGNORE INTO rule_subscribes (url) VALUES ('" + base_ + "/files/ads.list/')");
    // Mine uses the same URL as the imported ads.list but has no source_profile_id, and that
    // column is what tells the two apart during a refresh.
    exec(*db_, "INSERT INTO rulesets (name, rule_subscribe_url) VALUES ('Mine', '" + base_ + "/files/ads.list/')");
    exec(*db_,
         "INSERT INTO rules (rule_type, rule, ruleset_id) SELECT 1, 'kept.test', id FROM rulesets WHERE name = 'Mine'");
    exec(*db_,
         "INSERT INTO custom_rules (rule_type, rule, ruleset_id) SELECT 1, 'mine.test', id FROM rulesets WHERE "
         "name = 'Streaming'");

    // One list can't be downloaded: nothing changes.
    const auto db_file = temp_.path() / "config" / "vpn.db";
    const std::string before = dump(db_file);
    // The import accepted the 404 for missing.list and stored an empty set, but a refresh fails as
    // a whole, so the lists that did download must not be replaced either.
    auto failed = refresh_subscribed_rulesets(*db_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "http status error: 404");
    EXPECT_EQ(dump(db_file), before);

    write("missing.list", "DOMAIN,now.test\n");
    write("ads.list", "DOMAIN,fresh.test\n");
    auto refreshed = refresh_subscribed_rulesets(*db_);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    // Counts ads.list, Streaming and missing.list. Mine is left out, and so are the sets built
    // from the profile's own rule lines.
    EXPECT_EQ(*refreshed, 3);
    auto expected = expected_rulesets(false);
    expected[7] = expand("ads.list|BASE/files/ads.list/|1:fresh.test|");
    expected[9] = expand("missing.list|BASE/files/missing.list|1:now.test|");
    // Appended last because Mine was inserted after the import and has the highest id. It keeps
    // kept.test although the file behind its URL now holds fresh.test.
    expected.push_back(expand("Mine|BASE/files/ads.list/|1:kept.test|"));
    EXPECT_THAT(rulesets(*db_), ElementsAreArray(expected));
    EXPECT_THAT(rows(*db_, "SELECT rule FROM custom_rules"), ElementsAre("mine.test"));

    // The byte E9 would start a three-byte UTF-8 sequence, but a dot follows. It stands at index
    // 10, after the seven bytes of "DOMAIN," and the three of "caf", as the message reports.
    write("ads.list", "DOMAIN,caf\xe9.test\n");
    auto invalid = refresh_subscribed_rulesets(*db_);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message,
              expand("invalid utf8 in ruleset BASE/files/ads.list/: invalid utf-8 sequence of 1 bytes from index 10"));
}

TEST_F(RuleImport, RefreshWithNothingImportedCountsZero) {
    // Default and Final exist but have no list to download, so the result is a success with a
    // count of 0.
    auto refreshed = refresh_subscribed_rulesets(*db_);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(*refreshed, 0);
}

TEST_F(RuleImport, RefreshNeverReadsLocalFilesForADownloadedProfile) {
    const auto profile = import_url(base_ + "/files/profile.conf");
    // With this file in place the profile's HTTP lists can all be downloaded, so the failure below
    // must come from the file list.
    write("missing.list", "DOMAIN,now.test\n");
    // A file written before local lists were refused.
    exec(*db_, "INSERT INTO rule_subscribes (url) VALUES ('" + file_dir_ + "/local.list')");
    // The row is tied to a profile that was fetched over HTTP. local.list does exist, so the
    // refresh fails because of the profile's source and not because the file is absent.
    exec(*db_, "INSERT INTO rulesets (name, rule_subscribe_url, source_profile_id) VALUES ('Old', '" + file_dir_ +
                   "/local.list', " + std::to_string(profile) + ")");
    auto refreshed = refresh_subscribed_rulesets(*db_);
    ASSERT_FALSE(refreshed);
    EXPECT_THAT(refreshed.error().message, StartsWith("request failed: [1] "));
}

// The byte order mark is a separate literal because the D of DOMAIN is a hex digit and would
// otherwise be read as part of the last escape. bare.test is dropped for want of a type, so three
// rules remain.
TEST_F(RuleImport, ListContentAndSubscriptionRows) {
    auto transaction = sqlite::Transaction::begin(*db_);
    ASSERT_TRUE(transaction);
    // A list saved with a byte order mark keeps its first rule.
    ASSERT_TRUE(add_ruleset_content("\xEF\xBB\xBF" "DOMAIN,a.test\n# c\nbare.test\nGEOIP,NL,Proxy\nPROCESS,curl // x\n", 1,
                                    *db_));
    ASSERT_TRUE(upsert_rule_subscribe(*db_, "https://lists.test/a", std::nullopt));
    // Creates the row with id 1 that the next upsert refers to.
    exec(*db_, "INSERT INTO mmdb (url, data) VALUES ('https://geo.test/db', x'00')");
    ASSERT_TRUE(upsert_rule_subscribe(*db_, "https://lists.test/a", 1));
    // An upsert without an mmdb id must not clear the one stored before, so the single row for
    // this URL still ends in 1.
    ASSERT_TRUE(upsert_rule_subscribe(*db_, "https://lists.test/a", std::nullopt));
    ASSERT_TRUE(transaction->commit());
    EXPECT_THAT(rows(*db_, "SELECT rule_type, rule FROM rules WHERE ruleset_id = 1 ORDER BY id"),
                ElementsAre("1|a.test", "4|NL", "5|curl"));
    EXPECT_THAT(rows(*db_, "SELECT url, mmdb_id FROM rule_subscribes"), ElementsAre("https://lists.test/a|1"));
}

// A blank URL belongs to a configuration entered locally and counts as a local file. The scheme is
// compared without regard to case, so FILE: must not pass for a download, nor HTTP: for a file.
TEST(ProfileSource, LocalOnlyForFilesAndLocalConfigs) {
    EXPECT_EQ(profile_source_of(""), ProfileSource::LocalFile);
    EXPECT_EQ(profile_source_of("  "), ProfileSource::LocalFile);
    EXPECT_EQ(profile_source_of("file:///home/u/p.conf"), ProfileSource::LocalFile);
    EXPECT_EQ(profile_source_of("FILE:///home/u/p.conf"), ProfileSource::LocalFile);
    EXPECT_EQ(profile_source_of("https://sub.test/p"), ProfileSource::Download);
    EXPECT_EQ(profile_source_of("HTTP://sub.test/p"), ProfileSource::Download);
}

}  // namespace
}  // namespace vpn_config::configuration::rule
