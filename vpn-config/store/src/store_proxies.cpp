// Proxies: listing, share-link proxies and deleting proxies that belong to no profile.

#include "store_support.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_config/store/share_link.hpp"

namespace vpn_config {
namespace {

// This id is treated specially in two places: deletion refuses it, and read_proxy_row reports it
// as built in when it has no profile.
constexpr std::int64_t kBuiltInDirectProxyId = 1;

using ShareLinkParser = common::Result<std::int64_t> (*)(sqlite::Connection&, std::string_view, std::string_view);

// Holds what differs between the link kinds, so that add_share_link can serve all of them. A new
// kind needs a parser with the ShareLinkParser signature and one more constant below.
struct ShareLinkKind {
    std::string_view label;
    ShareLinkParser parser;
    std::string_view add_step;
    std::string_view commit_step;
};

// The label names the link in the check for missing text, the third member prefixes parser errors,
// and the last names the commit step.
constexpr ShareLinkKind kShadowsocksLink{"ss url", configuration::proxy::add_shadowsocks_uri_to_db, "add ss url",
                                         "commit ss url"};
constexpr ShareLinkKind kTrojanLink{"trojan url", configuration::proxy::add_trojan_uri_to_db, "add trojan url",
                                    "commit trojan url"};
constexpr ShareLinkKind kHysteria2Link{"hysteria2 url", configuration::proxy::add_hysteria2_uri_to_db,
                                       "add hysteria2 url", "commit hysteria2 url"};

// Takes the name before the link, while the parsers take the link before the name. Both are string
// views, so the compiler would not notice a swap.
common::Result<std::int64_t> add_share_link(sqlite::Connection& db, const ShareLinkKind& kind, std::string_view name,
                                            std::string_view link) {
    if (auto valid = store::require_text("name", name); !valid) return std::unexpected(valid.error());
    if (auto valid = store::require_text(kind.label, link); !valid) return std::unexpected(valid.error());
    return store::in_transaction(db, "start transaction", kind.commit_step, [&]() -> common::Result<std::int64_t> {
        auto id = kind.parser(db, link, name);
        // Parser errors carry no context of their own, so the step name is added here. The failure
        // also ends the transaction without a commit.
        if (!id) return store::step_failed(kind.add_step, id.error());
        return id;
    });
}

// The built-in proxy is refused before the database is touched.
common::Result<void> delete_unowned_proxy(sqlite::Connection& db, std::int64_t proxy_id, std::string_view sql,
                                          std::string_view step, std::string_view not_found_text) {
    if (proxy_id == kBuiltInDirectProxyId) return common::fail("cannot delete the built-in direct proxy");
    // Ownership is checked by the SQL text itself: a proxy outside its conditions matches no row
    // and is reported as not found.
    return store::delete_by_id(db, sql, proxy_id, step, not_found_text);
}

// Reads columns by position, so it depends on the order of the SELECT in list_proxies: id, name,
// protocol, domain, port, the port's storage type, profile id and the profile's URL.
common::Result<ProxyRecord> read_proxy_row(const sqlite::Statement& row) {
    ProxyRecord record{.id = row.column_int64(0), .name = row.column_text(1)};
    // An unknown or missing protocol reads as Direct.
    record.protocol = row.column_is_null(2)
                          ? ProxyProtocol::Direct
                          : from_code<ProxyProtocol>(row.column_int64(2)).value_or(ProxyProtocol::Direct);
    record.host = row.column_optional_text(3);
    // SQLite may keep a value of another type in a column, so the query also returns
    // typeof(x.port). Reading the port directly as an integer would silently convert text.
    const std::string port_type = row.column_text(5);
    if (port_type == "integer") {
        const std::int64_t port = row.column_int64(4);
        // The range has to be checked before the cast, because 70000 would otherwise wrap to 4464
        // in 16 bits.
        if (port < 0 || port > 65535) return common::fail(fmt::format("port {} is out of range", port));
        record.port = static_cast<std::uint16_t>(port);
    } else if (port_type != "null") {
        // Only a NULL port passes as absent and leaves record.port unset; text, real and blob
        // values are errors.
        return common::fail(fmt::format("port '{}' is not an integer", row.column_text(4)));
    }
    record.profile_id = row.column_optional_int64(6);
    if (record.profile_id) {
        const auto owner_url = row.column_optional_text(7);
        // An owner with a usable URL makes the proxy part of a subscribed profile, and an owner
        // without one makes it part of a local config. This matches the split in
        // list_profiles_by_kind.
        record.origin = owner_url && !store::is_blank(*owner_url) ? ProxyOrigin::Profile : ProxyOrigin::Config;
    } else {
        record.origin = record.id == kBuiltInDirectProxyId ? ProxyOrigin::BuiltIn : ProxyOrigin::Manual;
    }
    return record;
}

// The proxies of `protocol` that were added by hand.
common::Result<std::vector<ProxyRecord>> only_manual(common::Result<std::vector<ProxyRecord>> proxies,
                                                     ProxyProtocol protocol) {
    // A failed listing passes through unchanged, so callers can hand over the result of
    // list_proxies without a check.
    if (!proxies) return proxies;
    std::erase_if(*proxies,
                  [&](const ProxyRecord& p) { return p.origin != ProxyOrigin::Manual || p.protocol != protocol; });
    return proxies;
}

}  // namespace

common::Result<std::vector<ProxyRecord>> ConfigManager::list_proxies() {
    // The LEFT JOIN keeps proxies that have no profile; their URL column is then NULL. An inner
    // join would drop the manual and built-in ones.
    return store::list_rows<ProxyRecord>(
        db_,
        "SELECT x.id, x.name, x.protocol, x.domain, x.port, typeof(x.port), x.profile_id, p.subscribe_url "
        "FROM proxies x LEFT JOIN profiles p ON p.id = x.profile_id ORDER BY x.id",
        {"prepare proxy query", "query proxies", "read proxies"}, read_proxy_row);
}

common::Result<std::vector<ProxyRecord>> ConfigManager::list_ss_urls() {
    // Filters the complete listing instead of running its own query, so origin and protocol are
    // judged by the same rules as in list_proxies.
    return only_manual(list_proxies(), ProxyProtocol::Shadowsocks);
}

common::Result<std::vector<ProxyRecord>> ConfigManager::list_hysteria2_urls() {
    return only_manual(list_proxies(), ProxyProtocol::Hysteria2);
}

common::Result<std::int64_t> ConfigManager::add_ss_url(std::string_view name, std::string_view link) {
    return add_share_link(db_, kShadowsocksLink, name, link);
}

common::Result<std::int64_t> ConfigManager::add_trojan_url(std::string_view name, std::string_view link) {
    return add_share_link(db_, kTrojanLink, name, link);
}

common::Result<std::int64_t> ConfigManager::add_hysteria2_url(std::string_view name, std::string_view link) {
    return add_share_link(db_, kHysteria2Link, name, link);
}

common::Result<void> ConfigManager::delete_manual_proxy(std::int64_t proxy_id) {
    // The condition on profile_id protects imported proxies: asking to delete one ends in the
    // not-found message.
    return delete_unowned_proxy(db_, proxy_id, "DELETE FROM proxies WHERE id = ?1 AND profile_id IS NULL",
                                "delete manual proxy", "manual proxy {} not found");
}

common::Result<void> ConfigManager::delete_ss_url(std::int64_t proxy_id) {
    // The protocol number is written into the SQL, while the link parsers store the result of
    // code(). A change to those codes has to be carried into this text and into the one in
    // delete_hysteria2_url.
    return delete_unowned_proxy(db_, proxy_id,
                                "DELETE FROM proxies WHERE id = ?1 AND profile_id IS NULL AND protocol = 2",
                                "delete ss url", "manual ss url proxy {} not found");
}

common::Result<void> ConfigManager::delete_hysteria2_url(std::int64_t proxy_id) {
    // Narrower than delete_manual_proxy: a manual proxy of another protocol is reported as not
    // found and stays.
    return delete_unowned_proxy(db_, proxy_id,
                                "DELETE FROM proxies WHERE id = ?1 AND profile_id IS NULL AND protocol = 3",
                                "delete hysteria2 url", "manual hysteria2 url proxy {} not found");
}

}  // namespace vpn_config
