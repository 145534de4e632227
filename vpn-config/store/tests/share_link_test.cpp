// Share links through the store: the stored row of each accepted link, and the exact
// error of each refused one, which stores nothing.

#include <functional>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "store_fixture.hpp"

namespace vpn_config::testing {
namespace {

// Selects which add operation of the store receives the link, so one table can mix all three
// protocols.
enum class LinkKind { Shadowsocks, Trojan, Hysteria2 };

using Opt = std::optional<std::string>;
// Stands for SQL NULL in an expected row. It differs from an empty text: a link with "obfs-host="
// is expected to store "", one without that entry NULL.
const Opt null = std::nullopt;

// name, protocol, domain, port, password, sni, skip_cert_verify, obfs, obfs_host, tfo,
// udp_relay, encrypt_method, hysteria2_obfs, hysteria2_obfs_password, hysteria2_pin_sha256,
// profile_id
constexpr const char* kProxyColumns =
    "SELECT name, protocol, domain, port, password, sni, skip_cert_verify, obfs, obfs_host, tfo, udp_relay, "
    "encrypt_method, hysteria2_obfs, hysteria2_obfs_password, hysteria2_pin_sha256, profile_id FROM proxies "
    "WHERE id = ";
// Must equal the number of columns selected above, since rows() reads that many by position. The
// row helpers below list their values in the same order, so a new column means changing all of
// them.
constexpr int kProxyColumnCount = 16;

// Values that no Shadowsocks link in the table influences are fixed here. The cases expect obfs
// "1" for obfs=http and "0" for tls or no plugin, and encrypt_method "1" for aes-128-gcm but NULL
// for the chacha20 method.
Row ss_row(Opt domain, Opt port, Opt password, Opt encrypt_method, Opt obfs, Opt obfs_host) {
    return {"Link", "2", domain, port, password, null, null, obfs, obfs_host, "0", "1", encrypt_method, null, null,
            null, null};
}

// Among repeated or synonymous parameters the cases expect the last to count:
// "sni=a.example&peer=b.example" stores b.example, and "insecure=1&skip-cert-verify=0" stores "0".
// An unknown flag value such as "yes" reads as off. Only the user part is the password, and a "+"
// in it stays a plus.
Row trojan_row(Opt domain, Opt port, Opt password, Opt sni, Opt skip) {
    return {"Link", "1", domain, port, password, sni, skip, null, null, "0", "1", null, null, null, null, null};
}

// The password joins both halves of the userinfo with a colon, so "us%65r:p%3Ass" is expected as
// "user:p:ss", while "a:" gives just "a". Parameter names are case-sensitive: "SNI=x" leaves sni
// NULL.
Row hy2_row(Opt domain, Opt port, Opt password, Opt sni, Opt skip, Opt obfs, Opt obfs_password, Opt pin) {
    return {"Link", "3", domain, port, password, sni, skip, null, null, "0", "1", null, obfs, obfs_password, pin,
            null};
}

// The row is compared in full, so columns a link should leave alone are checked as well.
struct AcceptedLink {
    LinkKind kind;
    std::string link;
    Row row;
};

// The error is compared as a whole text, including the prefix that names the operation.
struct RefusedLink {
    LinkKind kind;
    std::string link;
    std::string error;
};

// Adds the dispatch by link kind on top of the fresh store that each test gets.
class ShareLinkTest : public StoreTest {
protected:
    // The fixed name "Link" must match the first column of the row helpers.
    common::Result<std::int64_t> add(LinkKind kind, const std::string& link) {
        switch (kind) {
            case LinkKind::Shadowsocks: return store_.add_ss_url("Link", link);
            case LinkKind::Trojan: return store_.add_trojan_url("Link", link);
            case LinkKind::Hysteria2: return store_.add_hysteria2_url("Link", link);
        }
        // Reached only by a value outside the enumerators; it gives every path a return value.
        return common::fail("unknown kind");
    }
};

// "aes-128-gcm:secret" and friends in URL-safe base64 with canonical padding.
constexpr const char* kAesSecret = "YWTcZQSxYV9kM449t6XmmoL4";         // aes-128-gcm:secret
// The padding is required: the same text without "==" is among the refused links.
constexpr const char* kAesPass = "YWVzLTEyOC1nY206cGFzcw==";           // aes-128-gcm:pass
// Only the first colon separates method and password, so the password is "a:b:c".
constexpr const char* kAesColons = "YWVzLTEyOC1nY206YTpiOmM=";         // aes-128-gcm:a:b:c
constexpr const char* kAesDash = "YWVzLTEyOC1nY206Pz8-Pg==";           // aes-128-gcm:?\?>>
// Encodes to a "_", the counterpart of "/" in the standard alphabet.
constexpr const char* kAesUnderscore = "YWVzLTEyOC1nY206YWI_fg==";     // aes-128-gcm:ab?~
constexpr const char* kChacha = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==";  // chacha20-ietf-poly1305:pw

// The userinfo is inserted untouched, so a case can pass wrong padding, percent escapes or a raw
// "/" on purpose.
std::string ss(const std::string& userinfo, const std::string& rest) {
    return "ss://" + userinfo + "@" + rest;
}

TEST_F(ShareLinkTest, AcceptedLinksStoreTheirRow) {
    // A Shadowsocks case must name its port, and 0 is accepted; Trojan and Hysteria2 fall back to
    // 443. Unlike the Trojan flags, the first plugin parameter wins.
    const std::vector<AcceptedLink> cases = {
        // Shadowsocks
        {LinkKind::Shadowsocks, ss(kAesSecret, "example.com:8388"),
         ss_row("example.com", "8388", "secret", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kChacha, "example.com:8388"), ss_row("example.com", "8388", "pw", null, "0", null)},
        {LinkKind::Shadowsocks, ss(kAesColons, "h:1"), ss_row("h", "1", "a:b:c", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kAesPass, "h:1"), ss_row("h", "1", "pass", "1", "0", null)},
        // Padding written percent-encoded reads the same.
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206cGFzcw%3D%3D", "h:1"), ss_row("h", "1", "pass", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kAesDash, "h:1"), ss_row("h", "1", "?\?>>", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kAesUnderscore, "h:1"), ss_row("h", "1", "ab?~", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kAesSecret, "[2001:DB8::0:1]:8388"),
         ss_row("[2001:db8::1]", "8388", "secret", "1", "0", null)},
        {LinkKind::Shadowsocks, "SS://" + std::string(kAesSecret) + "@h:0#Display%20Name",
         ss_row("h", "0", "secret", "1", "0", null)},
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com"),
         ss_row("h", "1", "secret", "1", "1", "cdn.example.com")},
        // A blank after ";" hides the obfs-host entry.
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:1?plugin=obfs-local%3B%20obfs%3Dhttp%3B%20obfs-host%3Dcdn.example.com"),
         ss_row("h", "1", "secret", "1", "1", null)},
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:1?plugin=obfs-local;obfs=tls;obfs-host=cdn.example.com=x"),
         ss_row("h", "1", "secret", "1", "0", "cdn.example.com")},
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:1?plugin=obfs-local;obfs-host="), ss_row("h", "1", "secret", "1", "0", "")},
        // The first "plugin" parameter counts.
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:1?plugin=obfs%3Dhttp&plugin=x"), ss_row("h", "1", "secret", "1", "1", null)},
        // Trojan
        {LinkKind::Trojan, "trojan://secret@example.com", trojan_row("example.com", "443", "secret", null, "0")},
        {LinkKind::Trojan, "trojan://p%40ss%20w+rd@example.com:8443?sni=a.example&peer=b.example&allowInsecure=1",
         trojan_row("example.com", "8443", "p@ss w+rd", "b.example", "1")},
        {LinkKind::Trojan, "trojan://user:ignored@[::1]:1?peer=a&sni=b+c#name", trojan_row("[::1]", "1", "user", "b c", "0")},
        {LinkKind::Trojan, "trojan://pw@h?allowInsecure=yes", trojan_row("h", "443", "pw", null, "0")},
        {LinkKind::Trojan, "trojan://pw@h?skip_cert_verify=true", trojan_row("h", "443", "pw", null, "1")},
        {LinkKind::Trojan, "trojan://pw@h?insecure=1&skip-cert-verify=0", trojan_row("h", "443", "pw", null, "0")},
        {LinkKind::Trojan, "trojan://pw@h?allow_insecure=0&insecure=true", trojan_row("h", "443", "pw", null, "1")},
        // Hysteria2
        {LinkKind::Hysteria2, "hysteria2://auth@example.com", hy2_row("example.com", "443", "auth", null, "0", null, null, null)},
        {LinkKind::Hysteria2,
         "hy2://us%65r:p%3Ass@h:8443/?sni=s.example&obfs=salamander&obfs-password=o%26p&pinSHA256=AB:CD&insecure=1",
         hy2_row("h", "8443", "user:p:ss", "s.example", "1", "salamander", "o&p", "AB:CD")},
        {LinkKind::Hysteria2, "HY2://a@[fe80::1]:9?insecure=0", hy2_row("[fe80::1]", "9", "a", null, "0", null, null, null)},
        {LinkKind::Hysteria2, "hysteria2://a@h?insecure=true&insecure=false", hy2_row("h", "443", "a", null, "0", null, null, null)},
        {LinkKind::Hysteria2, "hysteria2://a:@h?SNI=x", hy2_row("h", "443", "a", null, "0", null, null, null)},
    };
    // All cases share one store, so each row is looked up by the id just returned and earlier
    // links cannot disturb it.
    for (const AcceptedLink& c : cases) {
        SCOPED_TRACE(c.link);
        const auto id = add(c.kind, c.link);
        // Has to be an ASSERT, because the id is dereferenced next; a refused link therefore ends
        // the test and the remaining cases do not run.
        ASSERT_TRUE(id.has_value()) << id.error().what();
        EXPECT_EQ(rows(kProxyColumns + std::to_string(*id), kProxyColumnCount), std::vector<Row>{c.row});
    }
}

// Takes the expected text from the decoder itself, so the cases check that its error is passed on
// and not how it is worded. The text must be one the decoder refuses, as the error is read without
// a check.
std::string base64_error(const std::string& text) {
    return common::base64::decode(text, common::base64::Alphabet::UrlSafe).error().what();
}

TEST_F(ShareLinkTest, RefusedLinksGiveTheirErrorAndStoreNothing) {
    // Valid base64 whose password is the single byte 0xFF, so the link passes the decoder and
    // fails at the UTF-8 check.
    const std::string bad_utf8 = "YWVzLTEyOC1nY206_w==";  // aes-128-gcm:\xFF
    // Escapes in the userinfo are resolved before base64 decoding, which is why the "%2F" case
    // expects the error for a text with "/". For Hysteria2 each duplicate is validated:
    // "insecure=1&insecure=TRUE" fails on the second value.
    const std::vector<RefusedLink> cases = {
        {LinkKind::Shadowsocks, ss(kAesSecret, "example.com"), "add ss url failed: No port found"},
        {LinkKind::Shadowsocks, ss(kAesSecret, "example.com:/"), "add ss url failed: No port found"},
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206cGFzcw", "h:1"),
         "add ss url failed: " + base64_error("YWVzLTEyOC1nY206cGFzcw")},
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206Pz8+Pg==", "h:1"),
         "add ss url failed: " + base64_error("YWVzLTEyOC1nY206Pz8+Pg==")},
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206YWI%2Ffg==", "h:1"),
         "add ss url failed: " + base64_error("YWVzLTEyOC1nY206YWI/fg==")},
        // A raw "/" ends the authority: the link has no user information at all.
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206YWI/fg==", "h:1"), "add ss url failed: Invalid ss userinfo format"},
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY206cGFzcw===", "h:1"),
         "add ss url failed: " + base64_error("YWVzLTEyOC1nY206cGFzcw===")},
        {LinkKind::Shadowsocks, ss(bad_utf8, "h:1"),
         "add ss url failed: " + common::check_utf8("aes-128-gcm:\xFF").error().what()},
        {LinkKind::Shadowsocks, ss("YWVzLTEyOC1nY20=", "h:1"), "add ss url failed: Invalid ss userinfo format"},
        {LinkKind::Shadowsocks, "trojan://" + std::string(kAesSecret) + "@h:1", "add ss url failed: Invalid URI scheme"},
        {LinkKind::Shadowsocks, ss(kAesSecret, "h:65536"), "add ss url failed: URL port is out of range"},
        {LinkKind::Trojan, "trojan://example.com:443", "add trojan url failed: Missing trojan password"},
        {LinkKind::Trojan, "trojan://@example.com", "add trojan url failed: Missing trojan password"},
        {LinkKind::Trojan, "trojan://:pw@example.com", "add trojan url failed: Missing trojan password"},
        {LinkKind::Trojan, "trojan://%FF@h", "add trojan url failed: " + common::check_utf8("\xFF").error().what()},
        {LinkKind::Trojan, "trojans://pw@h", "add trojan url failed: Invalid URI scheme"},
        {LinkKind::Trojan, "trojan://pw@", "add trojan url failed: URL host is missing"},
        {LinkKind::Trojan, "trojan://pw@[::1", "add trojan url failed: URL host has an unclosed IPv6 literal"},
        {LinkKind::Hysteria2, "hysteria://a@h", "add hysteria2 url failed: Invalid URI scheme"},
        {LinkKind::Hysteria2, "hy2://h:443", "add hysteria2 url failed: Missing hysteria2 auth"},
        {LinkKind::Hysteria2, "hy2://a@h?insecure=yes", "add hysteria2 url failed: Invalid hysteria2 boolean value: yes"},
        {LinkKind::Hysteria2, "hy2://a@h?insecure=1&insecure=TRUE",
         "add hysteria2 url failed: Invalid hysteria2 boolean value: TRUE"},
        {LinkKind::Hysteria2, "hy2://a:%C3@h", "add hysteria2 url failed: " + common::check_utf8("\xC3").error().what()},
        {LinkKind::Hysteria2, "not a link", "add hysteria2 url failed: URL has no scheme"},
    };
    // Taken once but compared after every link, so a leftover row is reported under the link that
    // caused it.
    const std::string before = snapshot();
    for (const RefusedLink& c : cases) {
        SCOPED_TRACE(c.link);
        const auto id = add(c.kind, c.link);
        // Stops before the error is read from a result that holds an id.
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().what(), c.error);
        EXPECT_EQ(snapshot(), before);
    }
}

// Blank arguments are refused before the link is parsed, and their errors lack the "add ...
// failed" prefix. The first case proves the order: its link is invalid too, yet the name is
// reported.
TEST_F(ShareLinkTest, RequiredTextsAreCheckedFirst) {
    struct Case {
        // Wraps each call so that operations with different names fit one table; nothing runs
        // until the loop calls it.
        std::function<common::Result<std::int64_t>()> add;
        std::string error;
    };
    // The second text is the UTF-8 form of U+3000, the ideographic space, so blank covers more
    // than ASCII white space.
    const std::vector<Case> cases = {
        {[&] { return store_.add_ss_url(" \t", "not a link"); }, "name cannot be empty"},
        {[&] { return store_.add_ss_url("n", "\xE3\x80\x80"); }, "ss url cannot be empty"},
        {[&] { return store_.add_trojan_url("n", ""); }, "trojan url cannot be empty"},
        {[&] { return store_.add_hysteria2_url("n", " "); }, "hysteria2 url cannot be empty"},
    };
    for (const Case& c : cases) {
        const auto id = c.add();
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().what(), c.error);
    }
    // A fresh store already holds one proxy, so a count of 1 means that no call added a row.
    EXPECT_EQ(count("proxies"), 1);
}

TEST_F(ShareLinkTest, ShareLinkProxiesAreManualAndDeletedByKind) {
    // value() throws if an add fails, which ends the test before the ids are used.
    const auto ss_id = store_.add_ss_url(" Tokyo ", ss(kAesSecret, "h:1")).value();
    const auto trojan_id = store_.add_trojan_url("T", "trojan://pw@h").value();
    const auto hy2_id = store_.add_hysteria2_url("H", "hy2://a@h:2").value();

    const auto proxies = store_.list_proxies().value();
    // Guards the indexing below. Position 0 is the proxy the store starts with; the three added
    // ones follow in the order they were added.
    ASSERT_EQ(proxies.size(), 4u);
    // The name is stored as given, blanks and all.
    EXPECT_EQ(proxies[1], (ProxyRecord{ss_id, " Tokyo ", ProxyProtocol::Shadowsocks, ProxyOrigin::Manual,
                                       std::nullopt, "h", 1}));
    EXPECT_EQ(proxies[2].origin, ProxyOrigin::Manual);
    // The listings by kind must hold only their own protocol, although all three links produced
    // manual proxies.
    EXPECT_EQ(store_.list_ss_urls().value(), std::vector<ProxyRecord>{proxies[1]});
    EXPECT_EQ(store_.list_hysteria2_urls().value(), std::vector<ProxyRecord>{proxies[3]});

    // Deleting by kind refuses a proxy of another protocol.
    EXPECT_EQ(store_.delete_ss_url(trojan_id).error().what(), fmt::format("manual ss url proxy {} not found", trojan_id));
    EXPECT_EQ(store_.delete_hysteria2_url(ss_id).error().what(),
              fmt::format("manual hysteria2 url proxy {} not found", ss_id));
    // Succeeds only if the refused Hysteria2 deletion above left this row in place.
    EXPECT_TRUE(store_.delete_ss_url(ss_id).has_value());
    EXPECT_TRUE(store_.delete_hysteria2_url(hy2_id).has_value());
    // Deletes without regard to a link kind, and shows that the refused Shadowsocks deletion did
    // not remove the Trojan proxy.
    EXPECT_TRUE(store_.delete_manual_proxy(trojan_id).has_value());
    // Only the proxy present at the start remains.
    EXPECT_EQ(count("proxies"), 1);
}

}  // namespace
}  // namespace vpn_config::testing
