// Rule sets, the proxy selected for each rule set, and the user's custom rules.

#include "store_support.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_config/database/download.hpp"
#include "vpn_config/database/surge_rule_import.hpp"

namespace vpn_config {

namespace rule = configuration::rule;

common::Result<std::vector<RulesetRecord>> ConfigManager::list_rulesets() {
    // Counts only rows of the rules table, not custom rules. A rule set without rules is kept by
    // the LEFT JOIN and gets the count 0.
    return store::list_rows<RulesetRecord>(
        db_,
        "SELECT r.id, r.name, r.rule_subscribe_url, COUNT(u.id) FROM rulesets r "
        "LEFT JOIN rules u ON u.ruleset_id = r.id GROUP BY r.id ORDER BY r.id",
        {"prepare ruleset query", "query rulesets", "read rulesets"},
        [](const sqlite::Statement& row) -> common::Result<RulesetRecord> {
            RulesetRecord record{.id = row.column_int64(0),
                                 .name = row.column_text(1),
                                 .rule_subscribe_url = row.column_optional_text(2),
                                 .rule_count = row.column_int64(3)};
            // A blank URL is reported as no URL, so callers need to test only whether the optional
            // is set.
            if (record.rule_subscribe_url && store::is_blank(*record.rule_subscribe_url)) {
                record.rule_subscribe_url.reset();
            }
            return record;
        });
}

common::Result<std::int64_t> ConfigManager::add_ruleset(std::string_view name) {
    if (auto valid = store::require_text("name", name); !valid) return std::unexpected(valid.error());
    // Sets no subscription URL, in contrast to add_ruleset_url.
    return store::insert_row(db_, "INSERT INTO rulesets (name) VALUES (?1)", "insert ruleset",
                             [&](sqlite::Statement& s) { s.bind(1, name); });
}

common::Result<std::int64_t> ConfigManager::add_ruleset_url(std::string_view name, std::string_view url) {
    if (auto valid = store::require_text("name", name); !valid) return std::unexpected(valid.error());
    if (auto valid = store::require_text("subscribe url", url); !valid) return std::unexpected(valid.error());
    // Downloaded before the transaction opens, so a failed fetch changes nothing and a slow one
    // holds no transaction open.
    auto text = fetch_profile_text(url);
    if (!text) return std::unexpected(text.error());
    return store::in_transaction(
        db_, "start ruleset import transaction", "commit ruleset import", [&]() -> common::Result<std::int64_t> {
            // The rule set names its URL before the URL's rule_subscribes row exists.
            if (auto deferred = db_.exec("PRAGMA defer_foreign_keys = ON"); !deferred) {
                return store::step_failed("enable deferred foreign keys", deferred.error());
            }
            // Comes first because the rules added next need the id of this row.
            auto id = store::insert_row(db_, "INSERT INTO rulesets (name, rule_subscribe_url) VALUES (?1, ?2)",
                                        "insert ruleset", [&](sqlite::Statement& s) { s.bind(1, name).bind(2, url); });
            if (!id) return id;
            if (auto added = rule::add_ruleset_content(*text, *id, db_); !added) {
                return std::unexpected(added.error());
            }
            // Supplies the row that the new rule set's URL refers to. It has to be written before
            // the commit, when the deferred foreign key check takes place.
            if (auto upserted = rule::upsert_rule_subscribe(db_, url, std::nullopt); !upserted) {
                return std::unexpected(upserted.error());
            }
            return id;
        });
}

// The subscription row left behind is removed the next time delete_profile sweeps out
// subscriptions that no rule set uses.
common::Result<void> ConfigManager::delete_ruleset(std::int64_t ruleset_id) {
    // Its rules, custom rules and selections go with it; the rule list's subscription row stays.
    return store::delete_by_id(db_, "DELETE FROM rulesets WHERE id = ?1", ruleset_id, "delete ruleset",
                               "ruleset {} not found");
}

common::Result<std::int64_t> ConfigManager::refresh_rulesets() {
    return rule::refresh_subscribed_rulesets(db_);
}

// Maps rule ids to the ids of their rule sets. An id without a rule is left out of the map instead
// of causing an error, so callers must expect fewer entries than they asked for.
common::Result<std::map<std::int64_t, std::int64_t>> ConfigManager::ruleset_ids_of_rules(
    std::span<const std::int64_t> rule_ids) {
    std::map<std::int64_t, std::int64_t> owners;
    // An empty request returns before a statement is prepared.
    if (rule_ids.empty()) return owners;
    auto statement = sqlite::Statement::prepare(db_, "SELECT ruleset_id FROM rules WHERE id = ?1");
    if (!statement) return store::step_failed("prepare rule owner query", statement.error());
    for (std::int64_t id : rule_ids) {
        // One prepared statement serves all ids. SQLite refuses new bindings on a statement that
        // has been stepped and not reset, so the reset must come before the bind; on the first
        // round it has no effect.
        statement->reset();
        auto has_row = statement->bind(1, id).step();
        if (!has_row) return store::step_failed("query rule owner", has_row.error());
        // The column has to be read now, before the next reset discards the row. A repeated id
        // writes the same key again and adds no second entry.
        if (*has_row) owners.insert_or_assign(id, statement->column_int64(0));
    }
    return owners;
}

common::Result<std::vector<SelectionRecord>> ConfigManager::list_selections() {
    // The inner joins supply both names and leave out a selection whose rule set or proxy no
    // longer exists.
    return store::list_rows<SelectionRecord>(
        db_,
        "SELECT s.ruleset_id, r.name, s.proxy_id, p.name FROM selections s "
        "JOIN rulesets r ON r.id = s.ruleset_id JOIN proxies p ON p.id = s.proxy_id ORDER BY s.ruleset_id",
        {"prepare selection query", "query selections", "read selections"},
        [](const sqlite::Statement& row) -> common::Result<SelectionRecord> {
            return SelectionRecord{.ruleset_id = row.column_int64(0),
                                   .ruleset_name = row.column_text(1),
                                   .proxy_id = row.column_int64(2),
                                   .proxy_name = row.column_text(3)};
        });
}

common::Result<void> ConfigManager::set_selection(std::int64_t ruleset_id, std::int64_t proxy_id) {
    // Replaces the selection by deleting and inserting. In one transaction, a refused insert, for
    // example for an unknown proxy under an enforced foreign key, leaves the earlier choice in
    // place.
    return store::in_transaction(db_, "start transaction", "commit selection", [&]() -> common::Result<void> {
        // Finding nothing to delete is normal here, as a rule set may have no selection yet. That
        // is why this does not go through delete_by_id, which takes a not-found text.
        auto removed = store::run_statement(db_, "DELETE FROM selections WHERE ruleset_id = ?1",
                                            "delete old selection", [&](sqlite::Statement& s) { s.bind(1, ruleset_id); });
        if (!removed) return removed;
        auto inserted = store::insert_row(db_, "INSERT INTO selections (ruleset_id, proxy_id) VALUES (?1, ?2)",
                                          "insert selection",
                                          [&](sqlite::Statement& s) { s.bind(1, ruleset_id).bind(2, proxy_id); });
        if (!inserted) return std::unexpected(inserted.error());
        return {};
    });
}

common::Result<void> ConfigManager::delete_selection(std::int64_t ruleset_id) {
    // The id bound here is that of the rule set, not of a selection row.
    return store::delete_by_id(db_, "DELETE FROM selections WHERE ruleset_id = ?1", ruleset_id, "delete selection",
                               "selection for ruleset {} not found");
}

common::Result<std::vector<CustomRuleRecord>> ConfigManager::list_custom_rules() {
    return store::list_rows<CustomRuleRecord>(
        db_,
        "SELECT c.id, c.ruleset_id, r.name, c.rule_type, c.rule FROM custom_rules c "
        "JOIN rulesets r ON r.id = c.ruleset_id ORDER BY c.id",
        {"prepare custom rule query", "query custom rules", "read custom rules"},
        [](const sqlite::Statement& row) -> common::Result<CustomRuleRecord> {
            const std::int64_t stored_type = row.column_int64(3);
            const auto type = from_code<RuleType>(stored_type);
            // An unknown code is an error here, whereas read_proxy_row falls back to Direct for an
            // unknown protocol. The number is put in the message so the stored row can be traced.
            if (!type) return common::fail(fmt::format("unknown rule type {}", stored_type));
            return CustomRuleRecord{.id = row.column_int64(0),
                                    .ruleset_id = row.column_int64(1),
                                    .ruleset_name = row.column_text(2),
                                    .rule_type = *type,
                                    .rule = row.column_text(4)};
        });
}

common::Result<std::int64_t> ConfigManager::add_custom_rule(std::int64_t ruleset_id, RuleType type,
                                                            std::string_view rule_text) {
    if (auto valid = store::require_text("rule", rule_text); !valid) return std::unexpected(valid.error());
    // Refused before the insert, so this method adds no custom rule of that type.
    if (type == RuleType::GeoIP) return common::fail("custom rules do not support geoip");
    // The type is stored through code() and read back through from_code in list_custom_rules, so
    // the two must remain inverses. Whether the rule set exists is not checked beforehand; that is
    // left to the insert.
    return store::insert_row(db_, "INSERT INTO custom_rules (ruleset_id, rule_type, rule) VALUES (?1, ?2, ?3)",
                             "insert custom rule",
                             [&](sqlite::Statement& s) { s.bind(1, ruleset_id).bind(2, code(type)).bind(3, rule_text); });
}

common::Result<void> ConfigManager::delete_custom_rule(std::int64_t rule_id) {
    // Touches only custom_rules. Rules that came from a rule list are kept in the rules table and
    // have separate ids.
    return store::delete_by_id(db_, "DELETE FROM custom_rules WHERE id = ?1", rule_id, "delete custom rule",
                               "custom rule {} not found");
}

}  // namespace vpn_config
