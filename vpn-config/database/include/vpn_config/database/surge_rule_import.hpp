#pragma once
// The rules of a Surge profile ("Rule" and "Rule Set" sections), the remote rule lists it
// references, and the refresh of those lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config::configuration::rule {

using vpn_config::RuleType;

// Where a profile text came from decides whether "file://" rule lists named in it are read:
// only a profile the user imported from a local file may point at local files.
enum class ProfileSource { LocalFile, Download };

// LocalFile for a local configuration (blank subscription URL) or a "file://" subscription.
ProfileSource profile_source_of(std::string_view subscribe_url) noexcept;

struct ParsedRule {
    RuleType type = RuleType::Domain;
    std::string value;

    bool operator==(const ParsedRule&) const = default;
};

struct RemoteRuleList {
    std::string name;
    std::string policy;
    std::string url;
    std::optional<std::string> content;  // set once downloaded and valid UTF-8
};

// Everything an import writes, parsed and downloaded before any database work.
struct SurgeProfileRules {
    // Policy and its rule lines, in order of the policy's first appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> policy_groups;
    std::vector<RemoteRuleList> remote_lists;
    std::optional<std::string> final_policy;
};

// Text helpers.
std::string strip_rule_comment(std::string_view line);
std::vector<std::string> rule_line_parts(std::string_view line);
std::optional<ParsedRule> parse_rule_line(std::string_view line);
// The lines of every section named `section_name`, trimmed, comments still in them. The one
// notion of a section for every reader of a profile: a header is a trimmed line "[...]"
// (nothing after the "]"), matched by name ignoring case and punctuation; a section runs to
// the next header; blank and comment lines are skipped; a byte order mark at the top is not
// text.
std::vector<std::string> section_lines(std::string_view text, std::string_view section_name);
std::string normalize_section_name(std::string_view name);

// Parses the profile's rules; the remote lists are named but not fetched.
SurgeProfileRules parse_surge_profile_rules(std::string_view profile_text, ProfileSource source);

// Parses the profile's rules and downloads its remote lists (a failed download is logged and
// leaves that list without content).
SurgeProfileRules prepare_surge_profile_rules(std::string_view profile_text, ProfileSource source);

// Replaces the rule sets earlier imports of the profile created, inside a transaction the
// caller has opened with foreign-key checks deferred. The user's custom rules and changed
// selections move to the new rule set of the same name.
common::Result<void> write_surge_profile_rules(sqlite::Connection& connection, std::int64_t profile_id,
                                               const SurgeProfileRules& rules);

// prepare_surge_profile_rules, then write_surge_profile_rules in a transaction of its own.
common::Result<void> import_surge_profile_rules(std::int64_t profile_id, std::string_view profile_text,
                                                sqlite::Connection& connection, ProfileSource source);

// Inserts the rules of a rule list into a rule set, inside the caller's transaction.
common::Result<void> add_ruleset_content(std::string_view list_text, std::int64_t ruleset_id,
                                         sqlite::Connection& connection);

// Creates the rule_subscribes row of `url` or refreshes its updated_at.
common::Result<void> upsert_rule_subscribe(sqlite::Connection& connection, std::string_view url,
                                           std::optional<std::int64_t> mmdb_id);

// Downloads again the lists of the rule sets profile imports created and replaces their
// rules; returns how many rule sets were refreshed.
common::Result<std::int64_t> refresh_subscribed_rulesets(sqlite::Connection& connection);

}  // namespace vpn_config::configuration::rule
