#pragma once
// Everything the window remembers from one render to the next: the cells the root view makes
// at its first render and keeps for the life of the window, and the cells a view makes at its
// own first render. Handlers write them on the UI thread, tasks from their own threads.
//
// The value types that other parts of the application define (the UI model, diagnostics,
// update state, HUD message, connection filter and sort order, connection row, rule chip and
// candidate) come in through `Types`; each such cell starts from the type's value-initialised
// form, which is that type's empty state.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/ui_framework/cell.hpp"

namespace desktop::ui {

using ui_framework::Cell;
using ui_framework::CellScope;

// Where the import modal was opened.
enum class ImportOrigin : std::uint8_t { Onboarding = 0, Settings = 1 };
// Any value other than 0 counts as `Settings`.
constexpr ImportOrigin import_origin_from_byte(std::uint8_t value) noexcept {
    return value == 0 ? ImportOrigin::Onboarding : ImportOrigin::Settings;
}

// The main panel's tab.
enum class PanelTabId : std::uint8_t { Traffic = 0, Routes = 1, Logs = 2, Settings = 3 };

using RulesetId = std::int64_t;

template <class Types>
struct UiState {
    // Background tasks and the root view.
    Cell<typename Types::UiModel> ui_model;
    Cell<typename Types::DiagnosticsModel> diagnostics;
    Cell<std::optional<typename Types::HudMessage>> hud;
    Cell<std::string> status_text;
    Cell<bool> system_proxy_on;
    Cell<bool> launch_at_login;
    Cell<typename Types::UpdateState> update_mirror;
    // Navigation and onboarding.
    Cell<bool> panel_open;
    Cell<PanelTabId> panel_tab;
    Cell<bool> onboarding_dismissed;
    // The import modal.
    Cell<bool> import_modal_open;
    Cell<ImportOrigin> import_origin;
    Cell<std::string> import_url;
    Cell<std::string> import_status;
    Cell<bool> importing;
    // The routes tab and its dialogs.
    Cell<std::optional<RulesetId>> expanded_ruleset;
    Cell<std::optional<RulesetId>> exit_picker_ruleset;
    Cell<std::optional<RulesetId>> add_rule_ruleset;
    Cell<std::string> routes_status;
    Cell<bool> new_ruleset_open;
    Cell<std::string> new_ruleset_name;
    Cell<std::string> new_ruleset_url;
    Cell<std::optional<typename Types::RuleCandidate>> rule_from_connection;
    // The connections tab.
    Cell<typename Types::ConnectionFilter> connection_filter;
    Cell<bool> filter_popover_open;
    Cell<typename Types::ConnectionSortMode> connection_sort_mode;
    Cell<bool> sort_popover_open;
    Cell<std::optional<typename Types::ConnectionRow>> selected_connection;
    // The settings view.
    Cell<std::string> no_proxy_text;
    Cell<bool> no_proxy_seeded;
    Cell<bool> settings_advanced_open;
    Cell<std::string> no_proxy_status;

    // Every cell with its initial value, always in this order.
    static UiState create(const CellScope& scope) {
        return UiState{
            scope.make(typename Types::UiModel{}),
            scope.make(typename Types::DiagnosticsModel{}),
            scope.make(std::optional<typename Types::HudMessage>{}),
            scope.make(std::string{}),
            scope.make(false),
            scope.make(false),
            scope.make(typename Types::UpdateState{}),
            scope.make(false),
            scope.make(PanelTabId::Traffic),
            scope.make(false),
            scope.make(false),
            scope.make(ImportOrigin::Onboarding),
            scope.make(std::string{}),
            scope.make(std::string{}),
            scope.make(false),
            scope.make(std::optional<RulesetId>{}),
            scope.make(std::optional<RulesetId>{}),
            scope.make(std::optional<RulesetId>{}),
            scope.make(std::string{}),
            scope.make(false),
            scope.make(std::string{}),
            scope.make(std::string{}),
            scope.make(std::optional<typename Types::RuleCandidate>{}),
            scope.make(typename Types::ConnectionFilter{}),
            scope.make(false),
            scope.make(typename Types::ConnectionSortMode{}),
            scope.make(false),
            scope.make(std::optional<typename Types::ConnectionRow>{}),
            scope.make(std::string{}),
            scope.make(false),
            scope.make(false),
            scope.make(std::string{}),
        };
    }
};

// Made by the status page at its first render (`Render::once`): the terminal command was
// copied. Nothing resets it.
struct StatusPageCells {
    Cell<bool> command_copied;

    static StatusPageCells create(const CellScope& scope) { return StatusPageCells{scope.make(false)}; }
};

// Made by the main panel at its first render, for the rule dialogs.
template <class Types>
struct RuleModalCells {
    Cell<typename Types::RuleChipType> add_rule_type;
    Cell<std::string> add_rule_value;
    // 0 means no rule set chosen.
    Cell<RulesetId> rule_from_connection_ruleset;

    static RuleModalCells create(const CellScope& scope) {
        return RuleModalCells{scope.make(typename Types::RuleChipType{}), scope.make(std::string{}),
                              scope.make(RulesetId{0})};
    }
};

}  // namespace desktop::ui
