#include "vpn_config/database/surge_rule_import.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "text.hpp"
#include "vpn_config/database/download.hpp"

namespace vpn_config::configuration::rule {

namespace {

constexpr std::string_view kLogTarget = "vpn_config::configuration::rule";

// The words must be upper case, because parse_rule_line upper-cases a line's first field before
// comparing. A keyword missing from this table makes the line unparsable, so it is dropped without
// an error.
constexpr std::array<std::pair<std::string_view, RuleType>, 6> kRuleKeywords{{
    {"DOMAIN", RuleType::Domain},
    {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
    {"DOMAIN-KEYWORD", RuleType::DomainKeyword},
    {"GEOIP", RuleType::GeoIP},
    {"PROCESS", RuleType::ProcessName},
    {"PROCESS-NAME", RuleType::ProcessName},
}};

using PolicyMap = std::unordered_map<std::string, std::int64_t>;

// `failure` is a format string with one {} for the error's message. fmt::runtime turns off the
// compile-time check, so a malformed template throws when the error is reported rather than
// failing the build.
common::Error wrap(std::string_view failure, const common::Error& error) {
    return common::Error(fmt::format(fmt::runtime(failure), error.message));
}

// Runs one statement that returns no rows; `bind` sets its parameters.
template <class Bind>
common::Result<void> run_statement(sqlite::Connection& connection, std::string_view sql, std::string_view failure,
                                   Bind&& bind) {
    auto statement = sqlite::Statement::prepare(connection, sql);
    if (!statement) return std::unexpected(wrap(failure, statement.error()));
    bind(*statement);
    if (auto done = statement->run(); !done) return std::unexpected(wrap(failure, done.error()));
    return {};
}

bool is_local_file_url(std::string_view url) {
    return url.size() >= 7 && text::equals_ignoring_ascii_case(url.substr(0, 7), "file://");
}

// The rule set name for a list referenced by URL: its last path segment.
std::string name_from_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    // With trailing slashes gone, "lists/ads.list/" gives "ads.list", and text without a slash is
    // used whole. A query string stays part of the name. Input made up of slashes alone ends up
    // empty and becomes "Imported".
    const auto slash = url.rfind('/');
    const auto last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    return last.empty() ? std::string("Imported") : std::string(last);
}

// The "Rule Set" section: name to list URL.
std::map<std::string, std::string, std::less<>> rule_set_directory(std::string_view profile_text) {
    std::map<std::string, std::string, std::less<>> directory;
    for (const auto& line : section_lines(profile_text, "Rule Set")) {
        const std::string stripped = strip_rule_comment(line);
        // Splitting at the first '=' leaves later ones in the value, so a URL with a query such as
        // "?a=b" stays whole.
        const auto eq = stripped.find('=');
        if (eq == std::string::npos) continue;
        const auto name = common::trim_white_space(std::string_view(stripped).substr(0, eq));
        if (name.empty()) continue;
        for (auto field : text::split(std::string_view(stripped).substr(eq + 1), ',')) {
            field = common::trim_white_space(field);
            // A "url=" prefix is optional: "Ads = url=X" and "Ads = X" both give X. Other keys are
            // left on the field, so a bare URL containing '=' is tested as it stands.
            if (const auto key_end = field.find('=');
                key_end != std::string_view::npos &&
                text::equals_ignoring_ascii_case(common::trim_white_space(field.substr(0, key_end)), "url")) {
                field = common::trim_white_space(field.substr(key_end + 1));
            }
            if (is_fetchable_url(field)) {
                // The first fetchable field on a line wins, but a later line with the same name
                // replaces the earlier one.
                directory.insert_or_assign(std::string(name), std::string(field));
                break;
            }
        }
    }
    return directory;
}

}  // namespace

// Sorts the "Rule" lines into three kinds: RULE-SET references, plain rules grouped by policy, and
// the FINAL or MATCH policy. Lines that fit none of them are skipped. Lists and groups keep the
// order of first appearance, which becomes the order in which the rule sets are created.
SurgeProfileRules parse_surge_profile_rules(std::string_view profile_text, ProfileSource source) {
    const auto directory = rule_set_directory(profile_text);
    SurgeProfileRules rules;
    for (const auto& line : section_lines(profile_text, "Rule")) {
        const auto parts = rule_line_parts(line);
        // A RULE-SET line lacking its reference or policy falls through to the checks below and is
        // dropped there, since RULE-SET is not in kRuleKeywords.
        if (parts.size() >= 3 && text::to_ascii_upper(parts[0]) == "RULE-SET" && !parts[1].empty() &&
            !parts[2].empty()) {
            const std::string& reference = parts[1];
            const std::string& policy = parts[2];
            std::string name;
            std::string url;
            // The reference is either a URL itself or a name defined in the "Rule Set" section.
            // Names are matched exactly, case included, and an undefined name skips the line.
            if (reference.size() >= 7 && is_fetchable_url(reference)) {
                url = reference;
                name = name_from_url(reference);
            } else if (const auto found = directory.find(reference); found != directory.end()) {
                url = found->second;
                name = reference;
            } else {
                continue;
            }
            // A downloaded profile must not make us read local files.
            if (source == ProfileSource::Download && is_local_file_url(url)) {
                // The test uses the resolved URL, so it also catches a local path hidden behind a
                // "Rule Set" name.
                LOG_WARN(kLogTarget, "ignoring local rule list {} named by a downloaded profile", url);
                continue;
            }
            // Both URL and policy must match to count as a duplicate. One list used under two
            // policies gives two entries, and of two names for the same pair the first is kept.
            const bool seen =
                std::any_of(rules.remote_lists.begin(), rules.remote_lists.end(),
                            [&](const RemoteRuleList& entry) { return entry.url == url && entry.policy == policy; });
            if (!seen) rules.remote_lists.push_back({std::move(name), policy, std::move(url), std::nullopt});
            continue;
        }
        if (parse_rule_line(line) && parts.size() >= 3 && !parts[2].empty()) {
            const std::string& policy = parts[2];
            // Policies are compared exactly, so "Proxy" and "proxy" form two groups. A vector
            // searched in sequence keeps the profile's order, which a map would lose.
            auto group = std::find_if(rules.policy_groups.begin(), rules.policy_groups.end(),
                                      [&](const auto& entry) { return entry.first == policy; });
            if (group == rules.policy_groups.end()) {
                rules.policy_groups.emplace_back(policy, std::vector<std::string>{});
                group = std::prev(rules.policy_groups.end());
            }
            // The whole line is kept, policy included; insert_rule_lines parses it again and
            // stores just the type and the value.
            group->second.push_back(strip_rule_comment(line));
            continue;
        }
        const auto keyword = text::to_ascii_upper(parts[0]);
        // The policy is the second field here, not the third: "FINAL,Proxy,dns-failed" gives
        // "Proxy". If several such lines exist, the last one counts.
        if ((keyword == "FINAL" || keyword == "MATCH") && parts.size() >= 2 && !parts[1].empty()) {
            rules.final_policy = parts[1];
        }
    }
    return rules;
}

namespace {

AllowedSchemes schemes_for(ProfileSource source) {
    return source == ProfileSource::LocalFile ? AllowedSchemes::WebAndFile : AllowedSchemes::WebOnly;
}

// Downloads one rule list and checks it is text; the error is ready to report.
common::Result<std::string> download_rule_list(const std::string& url, AllowedSchemes schemes) {
    auto body = get_url_content(url, kDownloadTimeout, schemes);
    if (!body) return body;
    if (auto valid = common::check_utf8(*body); !valid) {
        return common::fail(fmt::format("invalid utf8 in ruleset {}: {}", url, valid.error().message));
    }
    return body;
}

// Lines that don't parse are skipped, so fewer rows than lines may be written. On an error the
// rows already inserted stay until the caller's transaction is given up.
common::Result<void> insert_rule_lines(const std::vector<std::string>& lines, std::int64_t ruleset_id,
                                       sqlite::Connection& connection) {
    auto insert =
        sqlite::Statement::prepare(connection, "INSERT INTO rules (ruleset_id, rule_type, rule) VALUES (?, ?, ?)");
    if (!insert) return std::unexpected(wrap("insert rule failed: {}", insert.error()));
    for (const auto& line : lines) {
        const auto rule = parse_rule_line(line);
        if (!rule) continue;
        // SQLite refuses new bindings on a statement that has run and not been reset, so this must
        // come before the bind on each pass.
        insert->reset();
        insert->bind(1, ruleset_id).bind(2, code(rule->type)).bind(3, rule->value);
        if (auto done = insert->run(); !done) return std::unexpected(wrap("insert rule failed: {}", done.error()));
    }
    return {};
}

// `url` is nullopt for sets built from the profile's own lines; those have no list to refresh.
common::Result<std::int64_t> insert_imported_ruleset(sqlite::Connection& connection, std::string_view name,
                                                     std::optional<std::string_view> url, std::int64_t profile_id) {
    auto done = run_statement(connection,
                              "INSERT INTO rulesets (name, rule_subscribe_url, source_profile_id) VALUES (?1, ?2, ?3)",
                              "insert imported ruleset failed: {}",
                              [&](sqlite::Statement& s) { s.bind(1, name).bind(2, url).bind(3, profile_id); });
    if (!done) return std::unexpected(done.error());
    // Read this before another insert on the same connection, which would change the value.
    return connection.last_insert_rowid();
}

// Deleting first leaves the rule set with a single selection however many it had. When there was
// none, the delete matches no rows and still succeeds.
common::Result<void> replace_ruleset_selection(sqlite::Connection& connection, std::int64_t ruleset_id,
                                               std::int64_t proxy_id) {
    auto deleted =
        run_statement(connection, "DELETE FROM selections WHERE ruleset_id = ?1",
                      "delete old ruleset selection failed: {}", [&](sqlite::Statement& s) { s.bind(1, ruleset_id); });
    if (!deleted) return deleted;
    return run_statement(connection, "INSERT INTO selections (ruleset_id, proxy_id) VALUES (?1, ?2)",
                         "insert ruleset selection failed: {}",
                         [&](sqlite::Statement& s) { s.bind(1, ruleset_id).bind(2, proxy_id); });
}

// There are two layers to check: an error means the query failed, while an empty optional means no
// rule set is named "Final".
common::Result<std::optional<std::int64_t>> find_final_ruleset(sqlite::Connection& connection) {
    auto query = sqlite::Statement::prepare(connection, "SELECT id FROM rulesets WHERE name = ?1 LIMIT 1");
    if (!query) return std::unexpected(wrap("find ruleset failed: {}", query.error()));
    query->bind(1, std::string_view("Final"));
    auto row = query->step();
    if (!row) return std::unexpected(wrap("find ruleset failed: {}", row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return query->column_int64(0);
}

// The IS NOT NULL filter is essential. In SQL, NOT IN against a list containing NULL is never
// true, so a single rule set without a URL would stop this from deleting anything.
common::Result<void> delete_orphan_rule_subscribes(sqlite::Connection& connection) {
    if (auto done = connection.exec("DELETE FROM rule_subscribes WHERE url NOT IN ( SELECT rule_subscribe_url FROM "
                                    "rulesets WHERE rule_subscribe_url IS NOT NULL )");
        !done) {
        return std::unexpected(wrap("delete orphan rule subscribes failed: {}", done.error()));
    }
    return {};
}

// Postpones foreign key checks to the commit, so rows can be removed and recreated in between.
// SQLite switches the setting off at each COMMIT or ROLLBACK, so call this again inside every
// transaction that needs it.
common::Result<void> defer_foreign_keys(sqlite::Connection& connection) {
    if (auto done = connection.exec("PRAGMA defer_foreign_keys = ON"); !done) {
        return std::unexpected(wrap("enable deferred foreign keys failed: {}", done.error()));
    }
    return {};
}

// Policy names to proxy ids: the built-in Direct under its usual spellings, then the
// profile's proxies by name and by upper-case name (a later proxy takes a key over).
common::Result<PolicyMap> load_profile_proxy_ids(sqlite::Connection& connection, std::int64_t profile_id) {
    PolicyMap map{{"DIRECT", 1}, {"Direct", 1}, {"direct", 1}};
    // Id 1 is selected along with the profile's proxies, so the built-in row can also be found
    // under its stored name.
    auto query = sqlite::Statement::prepare(connection, "SELECT id, name FROM proxies WHERE id = 1 OR profile_id = ?1");
    if (!query) return std::unexpected(wrap("load profile proxies failed: {}", query.error()));
    query->bind(1, profile_id);
    for (;;) {
        auto row = query->step();
        if (!row) return std::unexpected(wrap("load profile proxies failed: {}", row.error()));
        if (!*row) return map;
        const auto id = query->column_int64(0);
        const auto name = query->column_text(1);
        map.insert_or_assign(name, id);
        map.insert_or_assign(text::to_ascii_upper(name), id);
    }
}

// The exact name is tried first, then the upper-case form. For a proxy "Tokyo" the map holds
// "Tokyo" and "TOKYO", so the policy "tokyo" misses the first lookup and hits the second. An
// unknown policy gives nullopt.
std::optional<std::int64_t> lookup_policy_proxy(const PolicyMap& map, const std::string& policy) {
    if (const auto exact = map.find(policy); exact != map.end()) return exact->second;
    if (const auto upper = map.find(text::to_ascii_upper(policy)); upper != map.end()) return upper->second;
    return std::nullopt;
}

// What the user added to the rule sets of an earlier import: custom rules and selections.
struct UserRuleset {
    // The name is what links an old rule set to its replacement, as row ids change with each
    // import.
    std::string name;
    std::vector<std::pair<std::int64_t, std::string>> custom_rules;  // type code, rule
    // Empty if the rule set had no selection row.
    std::optional<std::int64_t> selected_proxy;
};

// Rule sets come back in id order, which is the order they were created in.
// carry_over_user_choices relies on that to pair sets that share a name.
common::Result<std::vector<UserRuleset>> read_user_rulesets(sqlite::Connection& connection, std::int64_t profile_id) {
    constexpr std::string_view failure = "read imported rulesets failed: {}";
    std::vector<UserRuleset> rulesets;
    std::map<std::int64_t, std::size_t> index_by_id;
    // Runs one query with the profile id as ?1 and hands each row to `take`. A failure is kept in
    // `read`, and the queries after it are then skipped.
    const auto each_row = [&](std::string_view sql, auto&& take) -> common::Result<void> {
        auto query = sqlite::Statement::prepare(connection, sql);
        if (!query) return std::unexpected(wrap(failure, query.error()));
        query->bind(1, profile_id);
        for (;;) {
            auto row = query->step();
            if (!row) return std::unexpected(wrap(failure, row.error()));
            if (!*row) return {};
            take(*query);
        }
    };
    auto read =
        each_row("SELECT id, name FROM rulesets WHERE source_profile_id = ?1 ORDER BY id", [&](sqlite::Statement& s) {
            // The size before the push is the index the new element will get: 0 for the first row,
            // 1 for the second.
            index_by_id[s.column_int64(0)] = rulesets.size();
            rulesets.push_back({s.column_text(1), {}, std::nullopt});
        });
    if (read) {
        read = each_row(
            "SELECT c.ruleset_id, c.rule_type, c.rule FROM custom_rules c JOIN rulesets r ON r.id = c.ruleset_id "
            "WHERE r.source_profile_id = ?1 ORDER BY c.id",
            [&](sqlite::Statement& s) {
                // The lookup finds its id because this query filters on the same source_profile_id
                // as the one that filled index_by_id. at() would throw if the two filters drifted
                // apart.
                rulesets[index_by_id.at(s.column_int64(0))].custom_rules.emplace_back(s.column_int64(1),
                                                                                      s.column_text(2));
            });
    }
    if (read) {
        read = each_row(
            "SELECT s.ruleset_id, s.proxy_id FROM selections s JOIN rulesets r ON r.id = s.ruleset_id "
            "WHERE r.source_profile_id = ?1 ORDER BY s.id",
            [&](sqlite::Statement& s) {
                // Rows arrive in selection id order, so if a rule set has several, the one with
                // the highest id is kept.
                rulesets[index_by_id.at(s.column_int64(0))].selected_proxy = s.column_int64(1);
            });
    }
    if (!read) return std::unexpected(read.error());
    return rulesets;
}

struct CreatedRuleset {
    std::int64_t id;
    std::string name;
    // The proxy this import chose from the policy, or empty if the policy matched none. It is the
    // baseline for deciding whether the old selection differs.
    std::optional<std::int64_t> selected_proxy;
};

// Moves the user's custom rules to the new rule set of the same name (the n-th old one of
// a name to the n-th new one) and keeps a selection the user changed from the import's.
common::Result<void> carry_over_user_choices(sqlite::Connection& connection,
                                             const std::vector<UserRuleset>& old_rulesets,
                                             const std::vector<CreatedRuleset>& created) {
    std::map<std::string, std::size_t> seen;
    for (const auto& old_ruleset : old_rulesets) {
        // Say the old sets are Ads, Ads and the new ones Ads, News, Ads. The second old Ads has
        // occurrence 1. The first new Ads compares 0 with 1 and fails, News stops at the name test
        // without counting, and the last Ads compares 1 with 1 and matches.
        const std::size_t occurrence = seen[old_ruleset.name]++;
        std::size_t match = 0;
        const auto target = std::find_if(created.begin(), created.end(), [&](const CreatedRuleset& ruleset) {
            return ruleset.name == old_ruleset.name && match++ == occurrence;
        });
        // If the profile no longer yields a set of this name, or yields fewer of them, the old
        // set's custom rules and selection are not carried over.
        if (target == created.end()) continue;
        for (const auto& [type, rule] : old_ruleset.custom_rules) {
            auto done =
                run_statement(connection, "INSERT INTO custom_rules (ruleset_id, rule_type, rule) VALUES (?1, ?2, ?3)",
                              "keep custom rule failed: {}",
                              [&](sqlite::Statement& s) { s.bind(1, target->id).bind(2, type).bind(3, rule); });
            if (!done) return done;
        }
        // An equal selection was already written by the import. If the import found no proxy for
        // the policy, the old selection differs from empty and is restored.
        if (old_ruleset.selected_proxy && old_ruleset.selected_proxy != target->selected_proxy) {
            if (auto done = replace_ruleset_selection(connection, target->id, *old_ruleset.selected_proxy); !done)
                return done;
        }
    }
    return {};
}

}  // namespace

ProfileSource profile_source_of(std::string_view subscribe_url) noexcept {
    const auto url = common::trim_white_space(subscribe_url);
    return url.empty() || is_local_file_url(url) ? ProfileSource::LocalFile : ProfileSource::Download;
}

// Returns the trimmed line without its comment, or an empty string if nothing is left. '#' starts
// a comment anywhere, so a URL fragment is cut too. ';' does so just at the start of the line, and
// "//" there or after white space.
std::string strip_rule_comment(std::string_view line) {
    line = common::trim_white_space(line);
    if (line.empty()) return {};
    if (line.starts_with('#') || line.starts_with(';') || line.starts_with("//")) return {};
    // Without a '#', cut is npos and the final substr keeps the whole line. The loop looks for
    // "//" before the '#', since whatever follows it is dropped anyway.
    std::size_t cut = line.find('#');
    for (auto slashes = line.find("//"); slashes != std::string_view::npos && slashes < cut;
         slashes = line.find("//", slashes + 1)) {
        if (common::ends_with_white_space(line.substr(0, slashes))) {
            cut = slashes;
            break;
        }
    }
    return std::string(common::trim_white_space(line.substr(0, cut)));
}

// A blank field stays in place as an empty string, so positions hold: "DOMAIN, ,Proxy" still has
// its policy at index 2. Callers must therefore test for empty fields as well as for the count.
std::vector<std::string> rule_line_parts(std::string_view line) {
    const std::string stripped = strip_rule_comment(line);
    std::vector<std::string> parts;
    for (const auto field : text::split(stripped, ',')) parts.emplace_back(common::trim_white_space(field));
    return parts;
}

// No policy is needed, so the same parser accepts profile lines and list lines such as
// "DOMAIN,example.com". Callers that need a policy check the third field themselves. The keyword's
// case is ignored, while the value keeps its own.
std::optional<ParsedRule> parse_rule_line(std::string_view line) {
    const auto parts = rule_line_parts(line);
    if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
    const auto keyword = text::to_ascii_upper(parts[0]);
    for (const auto& [word, type] : kRuleKeywords) {
        if (keyword == word) return ParsedRule{type, parts[1]};
    }
    return std::nullopt;
}

// Keeps ASCII letters in lower case and digits, and drops the rest, so "Rule Set", "rule-set" and
// "RuleSet" all become "ruleset". "Rule" becomes "rule" and stays distinct. The explicit ranges
// make the result independent of the locale.
std::string normalize_section_name(std::string_view name) {
    std::string normalized;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            normalized.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            normalized.push_back(c);
        }
    }
    return normalized;
}

// A section that appears more than once has its lines joined in file order, and text before the
// first header is ignored.
std::vector<std::string> section_lines(std::string_view profile_text, std::string_view section_name) {
    std::vector<std::string> collected;
    bool inside = false;
    for (const auto raw : text::lines(profile_text)) {
        const auto line = common::trim_white_space(raw);
        if (line.size() >= 2 && line.starts_with('[') && line.ends_with(']')) {
            const auto inner = common::trim_white_space(line.substr(1, line.size() - 2));
            // Brackets with nothing inside are not a header; the line is treated as ordinary text
            // and leaves the current section open.
            if (!inner.empty()) {
                inside = text::equals_ignoring_ascii_case(inner, section_name) ||
                         normalize_section_name(inner) == normalize_section_name(section_name);
                continue;
            }
        }
        // Stripping serves here just to drop blank and comment lines. The line is returned with
        // its trailing comment, which callers remove when they parse it.
        if (inside && !strip_rule_comment(line).empty()) collected.emplace_back(line);
    }
    return collected;
}

// Does the slow part of an import and needs no connection, so it can run before a transaction is
// opened.
SurgeProfileRules prepare_surge_profile_rules(std::string_view profile_text, ProfileSource source) {
    SurgeProfileRules rules = parse_surge_profile_rules(profile_text, source);
    for (auto& entry : rules.remote_lists) {
        // A list that can't be fetched or read leaves its rule set empty; the import goes on.
        auto body = get_url_content(entry.url, kDownloadTimeout, schemes_for(source));
        if (!body) {
            LOG_WARN(kLogTarget, "fetch ruleset {} failed: {}", entry.url, body.error().message);
        } else if (auto valid = common::check_utf8(*body); !valid) {
            LOG_WARN(kLogTarget, "invalid utf8 in ruleset {}: {}", entry.url, valid.error().message);
        } else {
            // Left unset after a failure, which tells write_surge_profile_rules to create the rule
            // set without inserting rules.
            entry.content = std::move(*body);
        }
    }
    return rules;
}

// Call this inside a transaction. It returns at the first error with its earlier deletes and
// inserts already made, and relies on the caller not committing them.
common::Result<void> write_surge_profile_rules(sqlite::Connection& connection, std::int64_t profile_id,
                                               const SurgeProfileRules& rules) {
    if (auto deferred = defer_foreign_keys(connection); !deferred) return deferred;
    // This has to come before the delete below, because its queries reach custom rules and
    // selections through the old rulesets rows.
    auto old_rulesets = read_user_rulesets(connection, profile_id);
    if (!old_rulesets) return std::unexpected(old_rulesets.error());
    if (auto deleted = run_statement(connection, "DELETE FROM rulesets WHERE source_profile_id = ?1",
                                     "delete old imported rulesets failed: {}",
                                     [&](sqlite::Statement& s) { s.bind(1, profile_id); });
        !deleted) {
        return deleted;
    }
    if (auto cleaned = delete_orphan_rule_subscribes(connection); !cleaned) return cleaned;
    auto policies = load_profile_proxy_ids(connection, profile_id);
    if (!policies) return std::unexpected(policies.error());

    std::vector<CreatedRuleset> created;
    // Records the proxy in created.back(), so the matching entry must have been pushed just before
    // the call. A policy with no known proxy is no error: the rule set simply gets no selection.
    const auto select_policy_proxy = [&](std::int64_t ruleset_id, const std::string& policy) -> common::Result<void> {
        const auto proxy = lookup_policy_proxy(*policies, policy);
        created.back().selected_proxy = proxy;
        if (!proxy) return {};
        return replace_ruleset_selection(connection, ruleset_id, *proxy);
    };

    for (const auto& [policy, lines] : rules.policy_groups) {
        // The policy "Proxy" gives "Surge: Proxy". The next import finds the user's choices by
        // this name, so changing the prefix would cut existing sets off from their replacements.
        const std::string name = fmt::format("Surge: {}", policy);
        auto ruleset_id = insert_imported_ruleset(connection, name, std::nullopt, profile_id);
        if (!ruleset_id) return std::unexpected(ruleset_id.error());
        created.push_back({*ruleset_id, name, std::nullopt});
        if (auto inserted = insert_rule_lines(lines, *ruleset_id, connection); !inserted) return inserted;
        if (auto selected = select_policy_proxy(*ruleset_id, policy); !selected) return selected;
    }
    for (const auto& entry : rules.remote_lists) {
        // Two entries may share a URL under different policies; the second then updates the
        // existing row instead of adding one.
        if (auto upserted = upsert_rule_subscribe(connection, entry.url, std::nullopt); !upserted) return upserted;
        auto ruleset_id = insert_imported_ruleset(connection, entry.name, entry.url, profile_id);
        if (!ruleset_id) return std::unexpected(ruleset_id.error());
        created.push_back({*ruleset_id, entry.name, std::nullopt});
        if (entry.content) {
            if (auto added = add_ruleset_content(*entry.content, *ruleset_id, connection); !added) return added;
        }
        if (auto selected = select_policy_proxy(*ruleset_id, entry.policy); !selected) return selected;
    }
    // A FINAL line creates no rule set. It redirects the existing one named "Final", and nothing
    // changes if the policy is unknown or no such set exists.
    if (rules.final_policy) {
        if (const auto proxy = lookup_policy_proxy(*policies, *rules.final_policy)) {
            auto final_ruleset = find_final_ruleset(connection);
            if (!final_ruleset) return std::unexpected(final_ruleset.error());
            if (*final_ruleset) {
                if (auto selected = replace_ruleset_selection(connection, **final_ruleset, *proxy); !selected)
                    return selected;
            }
        }
    }
    // Comes last because it needs the new ids and the proxies recorded in `created`, and a
    // selection it restores must replace the one just made from the policy.
    if (auto carried = carry_over_user_choices(connection, *old_rulesets, created); !carried) return carried;
    return delete_orphan_rule_subscribes(connection);
}

common::Result<void> import_surge_profile_rules(std::int64_t profile_id, std::string_view profile_text,
                                                sqlite::Connection& connection, ProfileSource source) {
    // Downloads finish before the transaction begins, so a slow server does not keep the database
    // locked.
    const SurgeProfileRules rules = prepare_surge_profile_rules(profile_text, source);
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return std::unexpected(wrap("start rule import transaction failed: {}", transaction.error()));
    if (auto written = write_surge_profile_rules(connection, profile_id, rules); !written) return written;
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(wrap("commit rule import failed: {}", committed.error()));
    }
    return {};
}

// Adds to the rules already stored and does not clear them; a caller replacing a list must delete
// the old rows first. Comments, blank lines and unsupported keywords are filtered out.
common::Result<void> add_ruleset_content(std::string_view list_text, std::int64_t ruleset_id,
                                         sqlite::Connection& connection) {
    std::vector<std::string> lines;
    for (const auto line : text::lines(list_text)) {
        if (parse_rule_line(line)) lines.push_back(strip_rule_comment(line));
    }
    return insert_rule_lines(lines, ruleset_id, connection);
}

// Passing no mmdb_id keeps the stored one, through COALESCE, while updated_at moves forward either
// way. ON CONFLICT(url) depends on a unique constraint on that column.
common::Result<void> upsert_rule_subscribe(sqlite::Connection& connection, std::string_view url,
                                           std::optional<std::int64_t> mmdb_id) {
    return run_statement(
        connection,
        "INSERT INTO rule_subscribes (url, mmdb_id, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
        "ON CONFLICT(url) DO UPDATE SET mmdb_id = COALESCE(excluded.mmdb_id, rule_subscribes.mmdb_id), "
        "updated_at = CURRENT_TIMESTAMP",
        "upsert rule subscribe failed: {}", [&](sqlite::Statement& s) { s.bind(1, url).bind(2, mmdb_id); });
}

// Downloads again the lists of rule sets that belong to a profile and returns how many sets were
// updated. Two sets sharing one URL count as two, even if a single download served both. Unlike an
// import, one list that can't be fetched fails the whole refresh.
common::Result<std::int64_t> refresh_subscribed_rulesets(sqlite::Connection& connection) {
    struct Subscribed {
        std::int64_t id;
        std::string url;
        AllowedSchemes schemes;
    };
    // Rows are copied out here and the query ends with its block, so no read statement stays open
    // during the downloads.
    std::vector<Subscribed> subscribed;
    {
        // The owning profile's origin decides whether a local list may be read again.
        auto query = sqlite::Statement::prepare(
            connection,
            "SELECT r.id, r.rule_subscribe_url, p.subscribe_url FROM rulesets r LEFT JOIN profiles p ON p.id = "
            "r.source_profile_id WHERE r.rule_subscribe_url IS NOT NULL AND TRIM(r.rule_subscribe_url) != '' AND "
            "r.source_profile_id IS NOT NULL ORDER BY r.id");
        if (!query) return std::unexpected(wrap("prepare subscribed ruleset query failed: {}", query.error()));
        // `first` affects just the wording of the error: failing on the first step is reported as
        // a query failure, later as a read failure.
        for (bool first = true;; first = false) {
            auto row = query->step();
            if (!row) {
                return std::unexpected(
                    wrap(first ? "query subscribed rulesets failed: {}" : "read subscribed rulesets failed: {}",
                         row.error()));
            }
            if (!*row) break;
            const auto owner_url = query->column_optional_text(2);
            // NULL means the profile row is gone or has no subscribe_url, and the stricter
            // web-only choice applies. An empty string is different: profile_source_of treats it
            // as a local profile.
            const auto source = owner_url ? profile_source_of(*owner_url) : ProfileSource::Download;
            subscribed.push_back({query->column_int64(0), query->column_text(1), schemes_for(source)});
        }
    }

    // Every download happens before the transaction; the first failure changes nothing.
    std::map<std::pair<std::string, AllowedSchemes>, std::string> contents;
    for (const auto& ruleset : subscribed) {
        // The schemes are part of the key so that content fetched with file access allowed is not
        // reused for a set whose profile may read from the web alone.
        const auto key = std::make_pair(ruleset.url, ruleset.schemes);
        if (contents.contains(key)) continue;
        auto content = download_rule_list(ruleset.url, ruleset.schemes);
        if (!content) return std::unexpected(content.error());
        contents.emplace(key, std::move(*content));
    }

    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return std::unexpected(wrap("start ruleset refresh transaction failed: {}", transaction.error()));
    if (auto deferred = defer_foreign_keys(connection); !deferred) return std::unexpected(deferred.error());
    for (const auto& ruleset : subscribed) {
        const std::string& content = contents.at({ruleset.url, ruleset.schemes});
        // The doubled braces survive the first formatting as {}, which run_statement then fills:
        // for id 7 the template becomes "delete old rules for ruleset 7 failed: {}". The delete
        // touches the rules table, so the user's custom_rules rows stay.
        auto deleted = run_statement(connection, "DELETE FROM rules WHERE ruleset_id = ?1",
                                     fmt::format("delete old rules for ruleset {} failed: {{}}", ruleset.id),
                                     [&](sqlite::Statement& s) { s.bind(1, ruleset.id); });
        if (!deleted) return std::unexpected(deleted.error());
        if (auto added = add_ruleset_content(content, ruleset.id, connection); !added) {
            return std::unexpected(added.error());
        }
        // Marks the list as just updated; passing nullopt leaves its mmdb_id as it was.
        if (auto upserted = upsert_rule_subscribe(connection, ruleset.url, std::nullopt); !upserted) {
            return std::unexpected(upserted.error());
        }
    }
    if (auto cleaned = delete_orphan_rule_subscribes(connection); !cleaned) return std::unexpected(cleaned.error());
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(wrap("commit ruleset refresh failed: {}", committed.error()));
    }
    return static_cast<std::int64_t>(subscribed.size());
}

}  // namespace vpn_config::configuration::rule
