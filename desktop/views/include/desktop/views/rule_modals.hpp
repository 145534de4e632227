#pragma once
// The three dialogs that add to the routing configuration: a rule for a rule set of the
// routes tab, a rule from a connection, and a new rule set. Their confirm buttons start
// tasks and close the dialog at once; the tasks report in the routes tab's status line.
//
// Only the rule kinds the engine matches are offered: the store has no address-range type,
// and a Domain rule holding a CIDR text could never match.

#include <array>
#include <optional>
#include <string_view>

#include "desktop/model/model.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui/ui_state.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/views/window_state.hpp"
#include "vpn_config/records/records.hpp"

namespace desktop::views {

using RuleModalCells = ui::RuleModalCells<WindowTypes>;

struct RuleChip {
    RuleChipType chip;
    std::string_view label;
    vpn_config::RuleType stored;
};

// The chips the dialogs offer, in their order.
inline constexpr std::array<RuleChip, 3> kRuleChips = {{
    {RuleChipType::DomainSuffix, "DOMAIN-SUFFIX", vpn_config::RuleType::DomainSuffix},
    {RuleChipType::Domain, "DOMAIN", vpn_config::RuleType::Domain},
    {RuleChipType::DomainKeyword, "DOMAIN-KEYWORD", vpn_config::RuleType::DomainKeyword},
}};

// The rule type a chip stores; none for a chip not offered.
std::optional<vpn_config::RuleType> stored_rule_type(RuleChipType chip);

// `AddRuleModal` for the set in `add_rule_ruleset`.
ui_framework::Node add_rule_modal(const UiModel& model, std::int64_t ruleset_id, const WindowState& state,
                                  const RuleModalCells& cells, const UiTaskContext& tasks);

// `RuleFromConnectionModal` for `candidate`. Picks the first rule set when none is chosen.
ui_framework::Node rule_from_connection_modal(const UiModel& model, const RuleCandidate& candidate,
                                              const WindowState& state, const RuleModalCells& cells,
                                              const UiTaskContext& tasks);

// `NewRulesetModal`.
ui_framework::Node new_ruleset_modal(const WindowState& state, const UiTaskContext& tasks);

}  // namespace desktop::views
