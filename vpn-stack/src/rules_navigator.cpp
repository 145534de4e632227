/*
 * Builds the lookups from pattern text to rule id for the exact and the suffix rules.
 */
#include "vpn_stack/rules_navigator.hpp"

namespace vpn_stack::load_balance {

RuleIdByText index_first_ids(const std::vector<RuleEntry>& rules) {
    RuleIdByText index;
    // An existing key is kept, so the first of several equal patterns wins: ids 3, then 7, give 3.
    for (const auto& rule : rules) index.try_emplace(rule.pattern, rule.rule_id);
    return index;
}

void Navigator::index_patterns() {
    exact_index = index_first_ids(exact_rules);
    suffix_index = index_first_ids(suffix_rules);
}

}  // namespace vpn_stack::load_balance
