/*
 * Turns a Navigator's ordered rule lists into the tables that the matching functions search, so
 * index_patterns() must run again after a list changes.
 */
#include "vpn_stack/routing/rules_navigator.hpp"

namespace vpn_stack::load_balance {

// try_emplace keeps the id of the earliest rule when a pattern repeats.
RuleIdByText index_first_ids(const std::vector<RuleEntry>& rules) {
    RuleIdByText index;
    for (const auto& rule : rules) index.try_emplace(rule.pattern, rule.rule_id);
    return index;
}

void Navigator::index_patterns() {
    exact_index = index_first_ids(exact_rules);
    suffix_index = index_first_ids(suffix_rules);
    keyword_index.clear();
    for (std::size_t position = 0; position < keyword_rules.size(); ++position) {
        const auto& rule = keyword_rules[position];
        // Lengths 9, 9, 4 give two groups; patterns of equal length must be adjacent in the list,
        // or their length gets a second group.
        if (keyword_index.empty() || keyword_index.back().length != rule.pattern.size()) {
            keyword_index.push_back(KeywordGroup{rule.pattern.size(), {}});
        }
        keyword_index.back().first.try_emplace(rule.pattern, position, rule.rule_id);
    }
    process_name_index = {};
    for (std::size_t position = 0; position < process_name_rules.size(); ++position) {
        const auto& rule = process_name_rules[position];
        if (rule.pattern.find_first_of("*?") != std::string::npos) {
            // Positions point into process_name_rules, whose order must not change afterwards.
            process_name_index.wildcard_positions.push_back(position);
        } else {
            process_name_index.plain.try_emplace(rule.pattern, position, rule.rule_id);
        }
    }
}

}  // namespace vpn_stack::load_balance
