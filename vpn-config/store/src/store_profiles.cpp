// Profiles: opening the store, listing, importing, re-importing and deleting profiles.

#include "store_support.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_config/database/database.hpp"
#include "vpn_config/database/download.hpp"
#include "vpn_config/database/surge_proxy_import.hpp"
#include "vpn_config/database/surge_rule_import.hpp"

namespace vpn_config {
namespace {

using configuration::proxy::ProxyFetcher;
namespace rule = configuration::rule;

// The stored URL when it is not blank.
std::optional<std::string> subscribe_url_of(std::optional<std::string> stored) {
    // A blank URL counts as none. This one rule separates a subscribed profile from a local
    // config, both in the listings and in the checks before an update or a refresh.
    if (!stored || store::is_blank(*stored)) return std::nullopt;
    return stored;
}

// Imports a profile text: the rule lists it names are downloaded first, then the profile
// row, its proxies and its rule sets are written in one transaction, so a failure at any
// step (a new profile included) leaves the store as it was.
common::Result<std::int64_t> import_profile_text(sqlite::Connection& db, const ProxyFetcher& fetcher,
                                                 std::string_view text, rule::ProfileSource source) {
    // Running this ahead of in_transaction means no database transaction stays open while the
    // network is slow.
    const rule::SurgeProfileRules rules = rule::prepare_surge_profile_rules(text, source);
    return store::in_transaction(db, "start transaction", "commit config update",
                                 [&]() -> common::Result<std::int64_t> {
        // The fetcher tells a new profile from an existing one, and the id that comes back is
        // needed for the rule sets written below.
        auto profile_id = ProxyFetcher::update_db_in_transaction(db, fetcher, text);
        if (!profile_id) return profile_id;
        // SQLite then checks foreign keys at commit instead of at each statement, so rows may
        // refer to rows written later in the transaction. The setting ends with the transaction,
        // which is why it is switched on here, inside it, on each import.
        if (auto deferred = db.exec("PRAGMA defer_foreign_keys = ON"); !deferred) {
            return store::step_failed("enable deferred foreign keys", deferred.error());
        }
        if (auto written = rule::write_surge_profile_rules(db, *profile_id, rules); !written) {
            return std::unexpected(written.error());
        }
        return profile_id;
    });
}

}  // namespace

// An omitted directory falls back to the default one, and failing to determine that default fails
// the open.
common::Result<ConfigManager> ConfigManager::open(std::optional<std::filesystem::path> config_dir) {
    if (!config_dir) {
        auto default_dir = default_config_dir();
        if (!default_dir) return std::unexpected(default_dir.error());
        config_dir = std::move(*default_dir);
    }
    auto db = init_db(*config_dir);
    if (!db) return std::unexpected(db.error());
    // The path is moved only now because init_db still had to read it above.
    return ConfigManager(std::move(*config_dir), std::move(*db));
}

// The directory is required here; there is no fallback to the default one as in open.
common::Result<ConfigManager> ConfigManager::open_read_only(const std::filesystem::path& config_dir) {
    auto db = open_db_read_only(config_dir);
    if (!db) return std::unexpected(db.error());
    return ConfigManager(config_dir, std::move(*db));
}

common::Result<std::vector<ProfileRecord>> ConfigManager::list_profiles() {
    return list_profiles_by_kind(ProfileKind::Profile);
}

common::Result<std::vector<ProfileRecord>> ConfigManager::list_configs() {
    return list_profiles_by_kind(ProfileKind::Config);
}

// The kind is not a column: it is worked out for each row from the subscribe URL. All profiles are
// therefore read first, and the other kind is removed afterwards.
common::Result<std::vector<ProfileRecord>> ConfigManager::list_profiles_by_kind(ProfileKind kind) {
    // The LEFT JOIN keeps profiles without proxies, and COUNT(x.id) skips the NULL of such a row,
    // giving 0 where COUNT(*) would give 1. Equal update times are ordered by the higher id first.
    auto all = store::list_rows<ProfileRecord>(
        db_,
        "SELECT p.id, p.name, p.subscribe_url, p.updated_at, COUNT(x.id) FROM profiles p "
        "LEFT JOIN proxies x ON x.profile_id = p.id GROUP BY p.id ORDER BY p.updated_at DESC, p.id DESC",
        {"prepare profile query", "query profiles", "read profiles"},
        [](const sqlite::Statement& row) -> common::Result<ProfileRecord> {
            ProfileRecord record{.id = row.column_int64(0),
                                 .name = row.column_text(1),
                                 .subscribe_url = subscribe_url_of(row.column_optional_text(2)),
                                 .updated_at = row.column_text(3),
                                 .proxy_count = row.column_int64(4)};
            // Must follow the construction above, because it reads the URL after subscribe_url_of
            // has dropped a blank one.
            record.kind = record.subscribe_url ? ProfileKind::Profile : ProfileKind::Config;
            return record;
        });
    if (!all) return all;
    std::erase_if(*all, [kind](const ProfileRecord& record) { return record.kind != kind; });
    return all;
}

// Has three outcomes that callers must tell apart: an error when the query fails or the profile is
// missing, an empty optional for a local config, and the URL for a subscribed profile.
common::Result<std::optional<std::string>> ConfigManager::profile_subscribe_url(std::int64_t profile_id) {
    auto statement = sqlite::Statement::prepare(db_, "SELECT id, subscribe_url FROM profiles WHERE id = ?1");
    if (!statement) return store::step_failed("query profile", statement.error());
    statement->bind(1, profile_id);
    auto has_row = statement->step();
    if (!has_row) return store::step_failed("query profile", has_row.error());
    // A step without a row means that no profile has this id, which differs from a profile that
    // has no URL.
    if (!*has_row) return store::not_found("profile {} not found", profile_id);
    return subscribe_url_of(statement->column_optional_text(1));
}

common::Result<std::int64_t> ConfigManager::add_profile(std::string_view name, std::string_view subscribe_url) {
    if (auto valid = store::require_text("name", name); !valid) return std::unexpected(valid.error());
    if (auto valid = store::require_text("subscribe url", subscribe_url); !valid) return std::unexpected(valid.error());
    // The download finishes before the import starts, so a failed fetch leaves the database
    // untouched.
    auto text = fetch_profile_text(subscribe_url);
    if (!text) return std::unexpected(text.error());
    return import_profile_text(db_, ProxyFetcher::new_profile(std::string(name), std::string(subscribe_url)), *text,
                               rule::profile_source_of(subscribe_url));
}

common::Result<std::int64_t> ConfigManager::add_config(std::string_view name, std::string_view config_text) {
    if (auto valid = store::require_text("name", name); !valid) return std::unexpected(valid.error());
    if (auto valid = store::require_text("config", config_text); !valid) return std::unexpected(valid.error());
    // The text comes from the caller and is marked as a local file, whereas add_profile derives
    // the source from the URL.
    return import_profile_text(db_, ProxyFetcher::new_profile(std::string(name), ""), config_text,
                               rule::ProfileSource::LocalFile);
}

common::Result<void> ConfigManager::update_config(std::int64_t profile_id, std::string_view config_text) {
    if (auto valid = store::require_text("config", config_text); !valid) return std::unexpected(valid.error());
    auto url = profile_subscribe_url(profile_id);
    if (!url) return std::unexpected(url.error());
    // Keeps a local text from overwriting a subscribed profile. refresh_profile makes the opposite
    // check, so each profile can be updated through just one of the two methods.
    if (*url) return common::fail(fmt::format("profile {} is not a local config", profile_id));
    auto imported = import_profile_text(db_, ProxyFetcher::existing(profile_id), config_text,
                                        rule::ProfileSource::LocalFile);
    if (!imported) return std::unexpected(imported.error());
    return {};
}

common::Result<void> ConfigManager::refresh_profile(std::int64_t profile_id) {
    auto url = profile_subscribe_url(profile_id);
    if (!url) return std::unexpected(url.error());
    if (!*url) return common::fail(fmt::format("profile {} does not have a subscribe url", profile_id));
    // The first star unwraps the result and the second the optional; both were checked above.
    auto text = fetch_profile_text(**url);
    if (!text) return std::unexpected(text.error());
    auto imported = import_profile_text(db_, ProxyFetcher::existing(profile_id), *text,
                                        rule::profile_source_of(**url));
    if (!imported) return std::unexpected(imported.error());
    return {};
}

common::Result<std::int64_t> ConfigManager::refresh_profiles() {
    // Only subscribed profiles are listed, so local configs, which refresh_profile would refuse,
    // are not attempted.
    auto profiles = list_profiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const ProfileRecord& profile : *profiles) {
        // Stops at the first failure. Profiles refreshed before it keep their new contents,
        // because each import commits its own transaction.
        if (auto refreshed = refresh_profile(profile.id); !refreshed) return std::unexpected(refreshed.error());
    }
    // Reached only when every refresh succeeded, so the number of listed profiles is also the
    // number refreshed.
    return static_cast<std::int64_t>(profiles->size());
}

common::Result<void> ConfigManager::delete_profile(std::int64_t profile_id) {
    return store::in_transaction(db_, "start transaction", "commit profile delete", [&]() -> common::Result<void> {
        // The rule sets go first so that the next statement no longer sees them as users of their
        // subscriptions.
        auto imported = store::run_statement(db_, "DELETE FROM rulesets WHERE source_profile_id = ?1",
                                             "delete imported rulesets",
                                             [&](sqlite::Statement& s) { s.bind(1, profile_id); });
        if (!imported) return imported;

        // The IS NOT NULL filter is essential: with a NULL in the list, NOT IN is never true in
        // SQL and no row would be deleted. The sweep covers every unused subscription, not just
        // those of this profile.
        if (auto orphans = db_.exec("DELETE FROM rule_subscribes WHERE url NOT IN "
                                    "(SELECT rule_subscribe_url FROM rulesets WHERE rule_subscribe_url IS NOT NULL)");
            !orphans) {
            return store::step_failed("delete orphan rule subscribes", orphans.error());
        }
        // Its proxies, and the selections that use them, go with the profile.
        return store::delete_by_id(db_, "DELETE FROM profiles WHERE id = ?1", profile_id, "delete profile",
                                   "profile {} not found");
    });
}

}  // namespace vpn_config
