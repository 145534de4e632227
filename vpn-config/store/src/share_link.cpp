/*
 * Turns ss, trojan and hysteria2/hy2 share links into rows of the proxies table. Each public
 * function parses the link, checks its scheme, decodes the credentials, requires a host, reads
 * options from the query string and ends in one INSERT whose row id it returns. Every check comes
 * before that INSERT, so a rejected link writes no row. The functions share no state beyond the
 * connection passed in, and they open no transaction; add_share_link in the proxy store wraps them
 * in one.
 */
#include "vpn_config/store/share_link.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_config/store/url.hpp"

namespace vpn_config::configuration::proxy {
namespace {

// Stands in for a missing port in trojan and hysteria2 links. Shadowsocks links get no default and
// must name their port.
constexpr std::uint16_t kDefaultTlsPort = 443;

// Steps every link shares: it parses as a URL and its scheme is one of `schemes`.
common::Result<Url> parse_link(std::string_view link, std::initializer_list<std::string_view> schemes) {
    auto url = parse_url(link);
    if (!url) return url;
    for (const std::string_view scheme : schemes) {
        // The match is exact, case included, so it relies on the form in which parse_url hands
        // over the scheme.
        if (url->scheme == scheme) return url;
    }
    return common::fail("Invalid URI scheme");
}

// A part of the user information, percent-decoded; it must be UTF-8.
common::Result<std::string> decode_userinfo(std::string_view encoded) {
    // Decoding has to come before the UTF-8 check, because escapes can produce any byte: "%FF" is
    // plain ASCII in the link but decodes to the byte 0xFF, which UTF-8 never contains.
    std::string decoded = percent_decode(encoded);
    if (auto utf8 = common::check_utf8(decoded); !utf8) return std::unexpected(utf8.error());
    return decoded;
}

common::Result<std::string> require_host(const Url& url) {
    // An absent host and a present but empty one are treated alike, so callers hold a non-empty
    // string once this succeeds.
    if (!url.host || url.host->empty()) return common::fail("No host found");
    return *url.host;
}

// The parser's error is SQLite's own text; the store adds its prefix.
template <class Bind>
common::Result<std::int64_t> insert_proxy(sqlite::Connection& db, std::string_view sql, Bind bind) {
    // The callback runs exactly once, after a successful prepare and before the run, so it can
    // capture its caller's locals by reference.
    auto statement = sqlite::Statement::prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    bind(*statement);
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
    // This must directly follow the run on the same connection, since another insert in between
    // would replace the id that SQLite reports.
    return db.last_insert_rowid();
}

// A link without a query gives an empty list, so callers loop without a check of their own. The
// vector is returned by value, which lets those loops move the values out.
std::vector<std::pair<std::string, std::string>> query_pairs(const Url& url) {
    return url.query ? parse_form_urlencoded(*url.query) : std::vector<std::pair<std::string, std::string>>{};
}

// The "obfs-host=" entry of a Shadowsocks plugin value ("obfs-local;obfs=http;obfs-host=h"),
// up to a further "=".
std::optional<std::string> plugin_obfs_host(std::string_view plugin) {
    constexpr std::string_view kKey = "obfs-host=";
    // Walks the pieces between semicolons. For "obfs-local;obfs=http;obfs-host=h" the first two
    // pieces lack the key and are dropped, and the third returns "h".
    while (true) {
        const auto semicolon = plugin.find(';');
        // With no semicolon left, find gives npos and substr takes the whole remainder, so the
        // last piece needs no special case.
        const std::string_view piece = plugin.substr(0, semicolon);
        if (piece.starts_with(kKey)) {
            const std::string_view value = piece.substr(kKey.size());
            // "obfs-host=a=b" gives "a", and "obfs-host=" gives an empty string rather than no
            // value.
            return std::string(value.substr(0, value.find('=')));
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        // The semicolon was found inside the view, so removing one character more than its
        // position stays in range. A trailing semicolon leaves an empty piece, which ends the
        // search on the next round.
        plugin.remove_prefix(semicolon + 1);
    }
}

}  // namespace

// The credentials sit in the user name part as one base64 text, unlike the other two link kinds,
// which carry them percent-encoded. Note the parameter order: link first, then name.
common::Result<std::int64_t> add_shadowsocks_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                       std::string_view name) {
    auto url = parse_link(link, {"ss"});
    if (!url) return std::unexpected(url.error());

    // The user information is "method:password" in URL-safe base64 with canonical padding.
    const std::string encoded = percent_decode(url->username);
    // Padding may be written as "%3D" in a URL, which is why the text was percent-decoded before
    // it reaches the base64 decoder.
    auto raw = common::base64::decode(encoded, common::base64::Alphabet::UrlSafe);
    if (!raw) return std::unexpected(raw.error());
    std::string userinfo(raw->begin(), raw->end());
    if (auto utf8 = common::check_utf8(userinfo); !utf8) return std::unexpected(utf8.error());
    // The split is at the first colon, so the password may hold more of them: "aes-128-gcm:a:b"
    // gives the method "aes-128-gcm" and the password "a:b".
    const auto colon = userinfo.find(':');
    if (colon == std::string::npos) return common::fail("Invalid ss userinfo format");
    const std::string method = userinfo.substr(0, colon);
    const std::string password = userinfo.substr(colon + 1);

    auto host = require_host(*url);
    if (!host) return std::unexpected(host.error());
    if (!url->port) return common::fail("No port found");

    std::optional<std::string> plugin;
    // The first "plugin" entry wins and ends the loop; other query keys are ignored.
    for (auto& [key, value] : query_pairs(*url)) {
        if (key == "plugin") {
            plugin = std::move(value);
            break;
        }
    }
    // For the plugin value "obfs-local;obfs=http;obfs-host=h" this is true and obfs_host becomes
    // "h". Without a plugin it is false and obfs_host stays empty.
    const bool obfs = plugin && plugin->find("obfs=http") != std::string::npos;
    const std::optional<std::string> obfs_host = plugin ? plugin_obfs_host(*plugin) : std::nullopt;
    // Only this method name has a code here. Another method leaves the value empty and does not
    // fail the link.
    const std::optional<std::int64_t> encrypt_method =
        method == "aes-128-gcm" ? std::optional<std::int64_t>(1) : std::nullopt;

    // The column list, the placeholders and the bind numbers must stay in step; a new column needs
    // a change in all three places.
    return insert_proxy(
        connection,
        "INSERT INTO proxies ( name, protocol, domain, port, password, encrypt_method, obfs, obfs_host, tfo, "
        "udp_relay ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        [&](sqlite::Statement& s) {
            s.bind(1, name)
                .bind(2, code(ProxyProtocol::Shadowsocks))
                .bind(3, *host)
                .bind(4, std::int64_t{*url->port})
                .bind(5, password)
                .bind(6, encrypt_method)
                .bind(7, std::int64_t{obfs})
                .bind(8, obfs_host)
                .bind(9, std::int64_t{0})
                .bind(10, std::int64_t{1});
        });
}

common::Result<std::int64_t> add_trojan_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                  std::string_view name) {
    auto url = parse_link(link, {"trojan"});
    if (!url) return std::unexpected(url.error());
    // Checked on the encoded text, before decoding, so an empty password gets its own message.
    if (url->username.empty()) return common::fail("Missing trojan password");
    auto password = decode_userinfo(url->username);
    if (!password) return std::unexpected(password.error());
    auto host = require_host(*url);
    if (!host) return std::unexpected(host.error());
    const std::uint16_t port = url->port.value_or(kDefaultTlsPort);

    std::optional<std::string> sni;
    bool skip_cert_verify = false;
    // Later entries overwrite earlier ones, and "sni" and "peer" fill the same variable:
    // "sni=a&peer=b" stores "b".
    for (auto& [key, value] : query_pairs(*url)) {
        if (key == "sni" || key == "peer") {
            sni = std::move(value);
        } else if (key == "insecure" || key == "allowInsecure" || key == "allow_insecure" ||
                   key == "skip-cert-verify" || key == "skip_cert_verify") {
            // Just "true" and "1" turn this on. Another value turns it off again, even if an
            // earlier entry had set it, and never fails the link.
            skip_cert_verify = value == "true" || value == "1";
        }
    }

    // profile_id is left out of the column list, so the row takes that column's default instead of
    // being tied to a profile.
    return insert_proxy(
        connection,
        "INSERT INTO proxies ( name, protocol, domain, port, password, sni, skip_cert_verify, tfo, udp_relay ) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        [&](sqlite::Statement& s) {
            s.bind(1, name)
                .bind(2, code(ProxyProtocol::Trojan))
                .bind(3, *host)
                .bind(4, std::int64_t{port})
                .bind(5, *password)
                .bind(6, sni)
                .bind(7, std::int64_t{skip_cert_verify})
                .bind(8, std::int64_t{0})
                .bind(9, std::int64_t{1});
        });
}

common::Result<std::int64_t> add_hysteria2_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                     std::string_view name) {
    auto url = parse_link(link, {"hysteria2", "hy2"});
    if (!url) return std::unexpected(url.error());
    if (url->username.empty()) return common::fail("Missing hysteria2 auth");
    auto auth = decode_userinfo(url->username);
    if (!auth) return std::unexpected(auth.error());
    // "user:pass" in the link becomes the single secret "user:pass", each half decoded on its own
    // before the join. With no second half the secret is just "user", without a colon.
    if (!url->password.empty()) {
        auto password = decode_userinfo(url->password);
        if (!password) return std::unexpected(password.error());
        *auth += ":" + *password;
    }
    auto host = require_host(*url);
    if (!host) return std::unexpected(host.error());
    const std::uint16_t port = url->port.value_or(kDefaultTlsPort);

    std::optional<std::string> sni;
    std::optional<std::string> obfs;
    std::optional<std::string> obfs_password;
    std::optional<std::string> pin_sha256;
    bool insecure = false;
    for (auto& [key, value] : query_pairs(*url)) {
        if (key == "sni") {
            sni = std::move(value);
        } else if (key == "obfs") {
            obfs = std::move(value);
        } else if (key == "obfs-password") {
            obfs_password = std::move(value);
        } else if (key == "pinSHA256") {
            pin_sha256 = std::move(value);
        } else if (key == "insecure") {
            // Stricter than the trojan parser: a value other than these four, an empty one
            // included, rejects the whole link. If the key is repeated with valid values, the last
            // one counts.
            if (value == "true" || value == "1") {
                insecure = true;
            } else if (value == "false" || value == "0") {
                insecure = false;
            } else {
                return common::fail(fmt::format("Invalid hysteria2 boolean value: {}", value));
            }
        }
    }

    // The "insecure" flag is stored in skip_cert_verify, the column trojan links use too, while
    // the obfs and pin values go to columns of their own.
    return insert_proxy(
        connection,
        "INSERT INTO proxies ( name, protocol, domain, port, password, sni, skip_cert_verify, hysteria2_obfs, "
        "hysteria2_obfs_password, hysteria2_pin_sha256, tfo, udp_relay ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12)",
        [&](sqlite::Statement& s) {
            s.bind(1, name)
                .bind(2, code(ProxyProtocol::Hysteria2))
                .bind(3, *host)
                .bind(4, std::int64_t{port})
                .bind(5, *auth)
                .bind(6, sni)
                .bind(7, std::int64_t{insecure})
                .bind(8, obfs)
                .bind(9, obfs_password)
                .bind(10, pin_sha256)
                .bind(11, std::int64_t{0})
                .bind(12, std::int64_t{1});
        });
}

}  // namespace vpn_config::configuration::proxy
