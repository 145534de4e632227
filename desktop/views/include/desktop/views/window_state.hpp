#pragma once
// The concrete UI state of the window: `ui::UiState` over the application's value types, and
// the value types of the side panel's dialogs and lists that no other library defines.

#include <cstdint>
#include <string>

#include "desktop/model/model.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui/ui_state.hpp"

namespace desktop::views {

// A rule proposed from a connection: the raw value taken from it, the value text of the rule,
// the suggested and the selected chip.
struct RuleCandidate {
    std::string raw_value;
    std::string value;
    RuleChipType suggested = RuleChipType::DomainSuffix;
    RuleChipType selected = RuleChipType::DomainSuffix;
    bool operator==(const RuleCandidate&) const = default;
};

enum class ConnectionSortMode : std::uint8_t { RecentActivity = 0, Traffic = 1, CreatedAt = 2, Duration = 3 };

struct WindowTypes {
    using UiModel = desktop::UiModel;
    using DiagnosticsModel = desktop::DiagnosticsModel;
    using HudMessage = desktop::HudMessage;
    using UpdateState = desktop::UpdateState;
    using RuleCandidate = views::RuleCandidate;
    using ConnectionFilter = desktop::ConnectionFilter;
    using ConnectionSortMode = views::ConnectionSortMode;
    using ConnectionRow = desktop::ConnectionRow;
    using RuleChipType = desktop::RuleChipType;
};

using WindowState = ui::UiState<WindowTypes>;

}  // namespace desktop::views
