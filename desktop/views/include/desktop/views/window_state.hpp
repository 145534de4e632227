#pragma once
// The concrete UI state of the window: `ui::UiState` over the application's value types, and
// the few value types of the window that no other library defines yet.

#include <cstdint>
#include <string>

#include "desktop/model/model.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/ui/ui_state.hpp"

namespace desktop::views {

// The message the HUD shows; `kind` 0 progress, 1 success, 2 failure.
struct HudMessage {
    std::string text;
    std::uint64_t id = 0;
    std::uint8_t kind = 0;
    bool operator==(const HudMessage&) const = default;
};

// A rule proposed from a connection: the raw value taken from it, the value text of the rule,
// the suggested and the selected chip.
struct RuleCandidate {
    std::string raw_value;
    std::string value;
    RuleChipType suggested = RuleChipType::DomainSuffix;
    RuleChipType selected = RuleChipType::DomainSuffix;
    bool operator==(const RuleCandidate&) const = default;
};

enum class ConnectionSortMode : std::uint8_t { RecentActivity = 0, Traffic = 1, Created = 2, Duration = 3 };

struct WindowTypes {
    using UiModel = desktop::UiModel;
    using DiagnosticsModel = desktop::DiagnosticsModel;
    using HudMessage = views::HudMessage;
    using UpdateState = desktop::UpdateState;
    using RuleCandidate = views::RuleCandidate;
    using ConnectionFilter = desktop::ConnectionFilter;
    using ConnectionSortMode = views::ConnectionSortMode;
    using ConnectionRow = desktop::ConnectionRow;
    using RuleChipType = desktop::RuleChipType;
};

using WindowState = ui::UiState<WindowTypes>;

}  // namespace desktop::views
