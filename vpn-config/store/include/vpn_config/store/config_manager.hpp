#pragma once
// The handle on the configuration database: every read and write of profiles, proxies,
// rule sets, selections, custom rules and no-proxy entries.
//
// Shared conventions: required texts are checked first ("{} cannot be empty" with the
// argument's label); a write of several statements runs in one "BEGIN DEFERRED" ...
// "COMMIT" transaction that is rolled back on any failure; each failing step reports its
// own text ending in " failed: {}". A handle belongs to one thread; it is opened for one
// request and dropped at its end, which closes the connection.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config {

class ConfigManager {
public:
    // Opens `config_dir` (or the default directory) through init_db.
    static common::Result<ConfigManager> open(std::optional<std::filesystem::path> config_dir = std::nullopt);
    // Opens the existing store of `config_dir` for reading only (open_db_read_only): every
    // write fails, and nothing is created or migrated.
    static common::Result<ConfigManager> open_read_only(const std::filesystem::path& config_dir);

    const std::filesystem::path& config_dir() const noexcept { return config_dir_; }
    sqlite::Connection& connection() noexcept { return db_; }

    // Profiles, most recently updated first (then by descending id).
    common::Result<std::vector<ProfileRecord>> list_profiles();
    common::Result<std::vector<ProfileRecord>> list_configs();
    common::Result<std::vector<ProfileRecord>> list_profiles_by_kind(ProfileKind kind);

    // Downloads the subscription and imports it as a new profile; returns its id.
    common::Result<std::int64_t> add_profile(std::string_view name, std::string_view subscribe_url);
    // Imports a profile text as a new local configuration; returns its id.
    common::Result<std::int64_t> add_config(std::string_view name, std::string_view config_text);
    // Re-imports a local configuration from a new text.
    common::Result<void> update_config(std::int64_t profile_id, std::string_view config_text);
    // Downloads a subscription again and re-imports it.
    common::Result<void> refresh_profile(std::int64_t profile_id);
    // Refreshes every subscription; returns how many were refreshed.
    common::Result<std::int64_t> refresh_profiles();
    // Deletes a profile with its proxies and the rule sets its imports created.
    common::Result<void> delete_profile(std::int64_t profile_id);
    // The profile's subscription URL, or none for a local configuration.
    common::Result<std::optional<std::string>> profile_subscribe_url(std::int64_t profile_id);

    // Proxies by ascending id.
    common::Result<std::vector<ProxyRecord>> list_proxies();
    // Share-link proxies (origin Manual) of one protocol.
    common::Result<std::vector<ProxyRecord>> list_ss_urls();
    common::Result<std::vector<ProxyRecord>> list_hysteria2_urls();
    // Add one proxy from a share link; return its id.
    common::Result<std::int64_t> add_ss_url(std::string_view name, std::string_view link);
    common::Result<std::int64_t> add_trojan_url(std::string_view name, std::string_view link);
    common::Result<std::int64_t> add_hysteria2_url(std::string_view name, std::string_view link);
    // Delete a proxy that belongs to no profile (any protocol, Shadowsocks, Hysteria2).
    common::Result<void> delete_manual_proxy(std::int64_t proxy_id);
    common::Result<void> delete_ss_url(std::int64_t proxy_id);
    common::Result<void> delete_hysteria2_url(std::int64_t proxy_id);

    // Rule sets by ascending id, each with the number of its rules.
    common::Result<std::vector<RulesetRecord>> list_rulesets();
    common::Result<std::int64_t> add_ruleset(std::string_view name);
    // Downloads a rule list and stores it as a new rule set; returns its id.
    common::Result<std::int64_t> add_ruleset_url(std::string_view name, std::string_view url);
    common::Result<void> delete_ruleset(std::int64_t ruleset_id);
    // Downloads again the rule lists of rule sets that profile imports created.
    common::Result<std::int64_t> refresh_rulesets();
    // The rule set of each listed rule (rows of `rules`), keyed by rule id; ids without a
    // rule are left out. One lookup per listed id: pass each id once.
    common::Result<std::map<std::int64_t, std::int64_t>> ruleset_ids_of_rules(std::span<const std::int64_t> rule_ids);

    // The proxy chosen for each rule set, by ascending rule set id.
    common::Result<std::vector<SelectionRecord>> list_selections();
    common::Result<void> set_selection(std::int64_t ruleset_id, std::int64_t proxy_id);
    common::Result<void> delete_selection(std::int64_t ruleset_id);

    common::Result<std::vector<CustomRuleRecord>> list_custom_rules();
    common::Result<std::int64_t> add_custom_rule(std::int64_t ruleset_id, RuleType type, std::string_view rule);
    common::Result<void> delete_custom_rule(std::int64_t rule_id);

    // Hosts that bypass the system proxy, stored trimmed and in ASCII lower case.
    common::Result<std::vector<NoProxyEntryRecord>> list_no_proxy_entries();
    common::Result<std::int64_t> add_no_proxy_entry(std::string_view value);
    // Replaces the whole list; blank and repeated values are skipped.
    common::Result<void> set_no_proxy_entries(const std::vector<std::string>& values);
    common::Result<void> delete_no_proxy_entry(std::int64_t entry_id);

private:
    ConfigManager(std::filesystem::path config_dir, sqlite::Connection db)
        : config_dir_(std::move(config_dir)), db_(std::move(db)) {}

    std::filesystem::path config_dir_;
    sqlite::Connection db_;
};

}  // namespace vpn_config
