/*
 * Checks how the text of a Surge profile becomes proxies, first as parsed values and then as rows
 * in a real SQLite database. The parser tests feed single lines and whole sections to
 * parse_surge_proxies and compare the returned structs or names. The database tests open a fresh
 * database in a temporary directory, import text through ProxyFetcher as a new or an existing
 * profile, and read the tables back with plain SQL. Expected ids follow from the order of the
 * imports, because a new database already holds the proxy Direct under id 1.
 */
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/database/database.hpp"
#include "vpn_config/database/surge_proxy_import.hpp"

namespace vpn_config::configuration::proxy {
namespace {

using testing::dump;
using ::testing::ElementsAre;
using testing::exec;
using ::testing::IsEmpty;
using testing::rows;
using ::testing::StartsWith;

// Sets the fields that the accepted lines in these tests share and leaves the rest at their
// defaults. Comparing whole structs therefore also proves that an option missing from a line stays
// unset.
SurgeProxy proxy(std::string name, ProxyProtocol protocol, std::string host, std::uint16_t port, std::string password) {
    SurgeProxy p;
    p.name = std::move(name);
    p.protocol = protocol;
    p.host = std::move(host);
    p.port = port;
    p.password = std::move(password);
    return p;
}

TEST(SurgeProxyLine, FieldsAndOptions) {
    struct Case {
        std::string label;
        std::string line;
        std::optional<SurgeProxy> expected;
    };
    // The first Shadowsocks case names every option, so each of these fields must be filled;
    // aes-128-gcm is stored as method 1.
    auto ss = proxy("S", ProxyProtocol::Shadowsocks, "s.test", 8388, "pw");
    ss.encrypt_method = 1;
    ss.obfs = true;
    ss.obfs_host = "cdn.test";
    ss.udp_relay = true;
    ss.tfo = false;
    // No cipher and no obfs are set here: chacha20-ietf-poly1305 and obfs=tls are accepted on the
    // line but leave their fields at the defaults.
    auto ss_other = proxy("S", ProxyProtocol::Shadowsocks, "s.test", 8388, "pw");
    auto hy2 = proxy("H", ProxyProtocol::Hysteria2, "h.test", 443, "pw");
    hy2.hysteria2_obfs = "salamander";
    hy2.hysteria2_obfs_password = "op";
    hy2.sni = "sni.test";
    hy2.skip_cert_verify = true;
    hy2.hysteria2_pin_sha256 = "AB:CD";
    auto trojan = proxy("T", ProxyProtocol::Trojan, "t.test", 443, "pw");
    auto with_port = [](std::uint16_t port) { return proxy("T", ProxyProtocol::Trojan, "t.test", port, "pw"); };
    // An explicit false differs from a flag that was not given. insecure=false stores false, while
    // skip-cert-verify=True, whose spelling is not recognised, leaves the field as unset as in the
    // plain trojan case.
    auto insecure = trojan;
    insecure.skip_cert_verify = false;
    // The value runs from the first equals sign to the end of the option, so the two trailing ones
    // of base64 padding belong to the password.
    auto padded = proxy("T", ProxyProtocol::Trojan, "t.test", 443, "YWJjZA==");
    auto nameless = proxy("", ProxyProtocol::Shadowsocks, "h", 1, "p");
    auto empty_password = proxy("T", ProxyProtocol::Trojan, "t.test", 443, "");
    auto repeated = proxy("T", ProxyProtocol::Trojan, "t.test", 443, "second");

    // A case with nullopt expects the whole line to be dropped, not just the bad part: one option
    // without an equals sign loses the proxy, and so does the empty option after a trailing comma.
    // The port must fit 16 bits, so 65535 passes and 65536 does not, while 0 and a leading plus
    // are accepted.
    const std::vector<Case> cases = {
        {"shadowsocks with every option",
         "S = ss, s.test, 8388, encrypt-method=aes-128-gcm, password=pw, obfs=http, obfs-host=cdn.test, "
         "udp-relay=true, "
         "tfo=false",
         ss},
        {"other cipher and obfs", "S = ss, s.test, 8388, encrypt-method=chacha20-ietf-poly1305, password=pw, obfs=tls",
         ss_other},
        {"hysteria2",
         "H = hysteria2, h.test, 443, password=pw, obfs=salamander, obfs-password=op, sni=sni.test, "
         "skip-cert-verify=1, pinSHA256=AB:CD",
         hy2},
        {"hy2",
         "H = hy2, h.test, 443, password=pw, obfs=salamander, obfs-password=op, sni=sni.test, "
         "skip-cert-verify=1, pinSHA256=AB:CD",
         hy2},
        {"trojan", "T = trojan, t.test, 443, password=pw", trojan},
        {"insecure when skip-cert-verify is absent", "T = trojan, t.test, 443, password=pw, insecure=false", insecure},
        {"flag in another spelling", "T = trojan, t.test, 443, password=pw, skip-cert-verify=True", trojan},
        {"base64 padding stays in the password", "T = trojan, t.test, 443, password=YWJjZA==", padded},
        {"empty password", "T = trojan, t.test, 443, password=", empty_password},
        {"later option wins", "T = trojan, t.test, 443, password=first, password=second", repeated},
        {"name may be empty", "= ss, h, 1, password=p", nameless},
        {"port 65535", "T = trojan, t.test, 65535, password=pw", with_port(65535)},
        {"port with plus", "T = trojan, t.test, +443, password=pw", with_port(443)},
        {"port 0", "T = trojan, t.test, 0, password=pw", with_port(0)},
        {"port 65536", "T = trojan, t.test, 65536, password=pw", std::nullopt},
        {"port -1", "T = trojan, t.test, -1, password=pw", std::nullopt},
        {"port +", "T = trojan, t.test, +, password=pw", std::nullopt},
        {"port in hex", "T = trojan, t.test, 0x1bb, password=pw", std::nullopt},
        {"missing port", "T = trojan, t.test", std::nullopt},
        {"no password", "T = trojan, t.test, 443, sni=x", std::nullopt},
        {"option without =", "T = trojan, t.test, 443, password=pw, udp-relay", std::nullopt},
        {"trailing comma", "T = trojan, t.test, 443, password=pw,", std::nullopt},
        {"type in upper case", "T = TROJAN, t.test, 443, password=pw", std::nullopt},
        {"option key in upper case", "T = trojan, t.test, 443, PASSWORD=pw", std::nullopt},
        {"unsupported type", "P = http, p.test, 8080, password=pw", std::nullopt},
        {"no comma", "T = trojan", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The header is needed because proxy lines outside a [Proxy] section are ignored, which
        // would make the nullopt cases pass for the wrong reason.
        const auto parsed = parse_surge_proxies("[Proxy]\n" + c.line + "\n");
        if (c.expected) {
            // A fatal check, because parsed[0] on an empty vector would be undefined behaviour.
            ASSERT_EQ(parsed.size(), 1u);
            EXPECT_EQ(parsed[0], *c.expected);
        } else {
            EXPECT_THAT(parsed, IsEmpty());
        }
    }
}

TEST(SurgeProxySection, OnlyLinesInsideTheSectionCount) {
    struct Case {
        std::string label;
        std::string text;
        std::vector<std::string> names;
    };
    const std::string a = "A = ss, a.test, 1, password=p\n";
    const std::string b = "B = trojan, b.test, 2, password=p\n";
    // In the restarted section, A comes from the first [Proxy], the B under [General] is skipped,
    // and the B after the second [Proxy] is appended, giving A, B. Text after the closing bracket
    // makes the line no header at all, so the section never opens and A is not found.
    const std::vector<Case> cases = {
        {"no section", a, {}},
        {"empty line does not end the section", "[Proxy]\n\n" + a, {"A"}},
        {"lower-case header", "[proxy]\n" + a, {"A"}},
        {"indented header", " [Proxy]\n" + a, {"A"}},
        {"text after the header makes it no header", "[Proxy] # mine\n" + a, {}},
        {"the next header ends it", "[Proxy]\n" + a + "[Proxy Group]\n" + b + "\n" + a, {"A"}},
        {"blank line does not end it", "[Proxy]\n" + a + "   \n" + b, {"A", "B"}},
        {"comment lines are skipped", "[Proxy]\n# " + a + "// " + a + " ; " + a + b, {"B"}},
        {"crlf line ends", "[Proxy]\r\nA = ss, a.test, 1, password=p\r\n", {"A"}},
        {"restarted section", "[Proxy]\n" + a + "\n[General]\n" + b + "[Proxy]\n" + b, {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        for (const auto& p : parse_surge_proxies(c.text)) names.push_back(p.name);
        EXPECT_EQ(names, c.names);
    }
    // The loop compares names only and would miss a carriage return left on the last field of a
    // line, which here is the password.
    EXPECT_EQ(parse_surge_proxies("[Proxy]\r\nA = ss, a.test, 1, password=p\r\n")[0].password, "p");
}

class ProxyImport : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = init_db(temp_.path());
        ASSERT_TRUE(db) << db.error().message;
        db_.emplace(std::move(*db));
    }

    // Uses EXPECT because the fatal ASSERT macros return from the function without a value and so
    // do not compile in one that returns an id. A failed import yields -1, which matches no
    // profile.
    std::int64_t import_new(const std::string& text, const std::string& url = "https://sub.test/p") {
        auto id = ProxyFetcher::parse_config_update_db(*db_, ProxyFetcher::new_profile("Sub", url), text);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(-1);
    }

    std::vector<std::string> proxies_of(std::int64_t profile_id) {
        return rows(*db_,
                    "SELECT id, name FROM proxies WHERE profile_id = " + std::to_string(profile_id) + " ORDER BY id");
    }

    // Declared before the connection so that it is destroyed after it: the database is closed
    // before its directory goes away.
    testing_support::TempDir temp_;
    std::optional<sqlite::Connection> db_;
};

// The select line sits inside [Proxy] but is of an unsupported type, so two proxies are stored,
// not three.
TEST_F(ProxyImport, NewProfileStoresEveryColumn) {
    const auto id = import_new(
        "[General]\nloglevel = notify\n\n[Proxy]\n"
        "S = ss, s.test, 8388, encrypt-method=aes-128-gcm, password=pw, obfs=http, obfs-host=cdn.test, udp-relay=true, "
        "tfo=false\n"
        "H = hy2, h.test, 443, password=pw, obfs=salamander, obfs-password=op, sni=sni.test, skip-cert-verify=1\n"
        "Group = select, S, H\n");
    EXPECT_EQ(id, 1);
    // The comparison yields 1 whether or not the clock has ticked since the import, and NULL if
    // updated_at was never set.
    EXPECT_THAT(rows(*db_,
                     "SELECT id, name, subscribe_url, updated_at = CURRENT_TIMESTAMP OR updated_at <= "
                     "CURRENT_TIMESTAMP FROM profiles"),
                ElementsAre("1|Sub|https://sub.test/p|1"));
    // SELECT * ties the expected strings to the column order, so a new column in proxies changes
    // them. Options absent from a line are NULL, whereas tfo=false is stored as 0.
    EXPECT_THAT(rows(*db_, "SELECT * FROM proxies WHERE profile_id = 1 ORDER BY id"),
                ElementsAre("2|S|2|s.test|8388|1|pw|NULL|NULL|1|cdn.test|0|1|1|NULL|NULL|NULL",
                            "3|H|3|h.test|443|1|pw|sni.test|1|NULL|NULL|NULL|NULL|NULL|salamander|op|NULL"));
}

TEST_F(ProxyImport, EmptyProxyListChangesNothing) {
    // Three ways to end up without proxies: no section, a section with only an unsupported type,
    // and no text at all. Each must fail before a profile row is left behind.
    for (const std::string text : {"[General]\nx = 1\n", "[Proxy]\nP = http, p.test, 80, password=x\n", ""}) {
        const std::string before = dump(temp_.path() / "vpn.db");
        auto id = ProxyFetcher::parse_config_update_db(*db_, ProxyFetcher::new_profile("Sub", ""), text);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message, "proxy list is empty");
        EXPECT_EQ(dump(temp_.path() / "vpn.db"), before);
    }
}

TEST_F(ProxyImport, ReimportKeepsIdsAndSelectionsOfProxiesThatStay) {
    // Direct has id 1, so A and B get 2 and 3, and the A of the second profile gets 4.
    const auto profile = import_new("[Proxy]\nA = ss, a.test, 1, password=p\nB = ss, b.test, 2, password=p\n");
    const auto other = import_new("[Proxy]\nA = ss, other.test, 1, password=p\n");
    EXPECT_THAT(proxies_of(profile), ElementsAre("2|A", "3|B"));
    // Rule set 1 selects both A proxies and rule set 2 selects B, which shows that removing one A
    // leaves the selection of the other alone.
    exec(*db_, "INSERT INTO selections (ruleset_id, proxy_id) VALUES (1, 2), (2, 3), (1, 4)");

    auto again = ProxyFetcher::parse_config_update_db(
        *db_, ProxyFetcher::existing(profile),
        "[Proxy]\nB = ss, b2.test, 2, password=new\nC = ss, c.test, 3, password=p\n");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, profile);
    // B keeps id 3 with its new values; C gets an id never used before; A is gone.
    EXPECT_THAT(rows(*db_, "SELECT id, name, domain, password FROM proxies WHERE profile_id = 1 ORDER BY id"),
                ElementsAre("3|B|b2.test|new", "5|C|c.test|p"));
    // The pair 1|2 went away with proxy 2. B is matched by name, so 2|3 still holds although its
    // host and password changed.
    EXPECT_THAT(rows(*db_, "SELECT ruleset_id, proxy_id FROM selections ORDER BY ruleset_id, proxy_id"),
                ElementsAre("1|4", "2|3"));
    EXPECT_THAT(proxies_of(other), ElementsAre("4|A"));
    EXPECT_THAT(rows(*db_, "SELECT name FROM proxies WHERE id = 1"), ElementsAre("Direct"));
}

// Names need not be unique within a profile. On a second import the first Y takes over id 4 and
// the next one, finding that id already used, gets the new id 5, so the old selection keeps
// pointing at a.test.
TEST_F(ProxyImport, DuplicateNamesTakeTheOldIdOnce) {
    const auto fresh = import_new("[Proxy]\nX = ss, a.test, 1, password=p\nX = ss, b.test, 2, password=p\n");
    EXPECT_THAT(proxies_of(fresh), ElementsAre("2|X", "3|X"));

    const auto profile = import_new("[Proxy]\nY = ss, a.test, 1, password=p\n");
    exec(*db_, "INSERT INTO selections (ruleset_id, proxy_id) VALUES (1, 4)");
    auto again =
        ProxyFetcher::parse_config_update_db(*db_, ProxyFetcher::existing(profile),
                                             "[Proxy]\nY = ss, a.test, 1, password=p\nY = ss, b.test, 2, password=p\n");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_THAT(
        rows(*db_, "SELECT id, domain FROM proxies WHERE profile_id = " + std::to_string(profile) + " ORDER BY id"),
        ElementsAre("4|a.test", "5|b.test"));
    EXPECT_THAT(rows(*db_, "SELECT ruleset_id, proxy_id FROM selections"), ElementsAre("1|4"));
}

TEST_F(ProxyImport, ReimportOfAMissingProfileKeepsNothing) {
    const std::string before = dump(temp_.path() / "vpn.db");
    auto id =
        ProxyFetcher::parse_config_update_db(*db_, ProxyFetcher::existing(42), "[Proxy]\nA = ss, a, 1, password=p\n");
    ASSERT_FALSE(id);
    // Nothing fails while the rows are written: foreign keys are checked at commit, so the missing
    // parent row 42 is reported there, and the new proxy must vanish with the rollback.
    EXPECT_THAT(id.error().message, StartsWith("commit config update failed: "));
    EXPECT_EQ(dump(temp_.path() / "vpn.db"), before);
    // The connection stays usable.
    EXPECT_GT(import_new("[Proxy]\nA = ss, a, 1, password=p\n"), 0);
}

TEST_F(ProxyImport, InsideTheCallersTransaction) {
    {
        // The inner block ends the transaction before the counts below. Queries on the same
        // connection would otherwise still see the uncommitted rows.
        auto transaction = sqlite::Transaction::begin(*db_);
        ASSERT_TRUE(transaction);
        auto id = ProxyFetcher::update_db_in_transaction(*db_, ProxyFetcher::new_profile("Sub", ""),
                                                         "[Proxy]\nA = ss, a, 1, password=p\n");
        ASSERT_TRUE(id) << id.error().message;
        // Dropped without commit: rolled back.
    }
    EXPECT_THAT(rows(*db_, "SELECT count(*) FROM profiles"), ElementsAre("0"));
    // The one remaining row is Direct, which was there before the transaction began.
    EXPECT_THAT(rows(*db_, "SELECT count(*) FROM proxies"), ElementsAre("1"));
}

}  // namespace
}  // namespace vpn_config::configuration::proxy
