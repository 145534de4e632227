#pragma once
// The side panel: four tabs over the body of the current one, the close button, and the
// overlays that cover the whole panel whichever tab opened them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/model.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/views/connections_list.hpp"
#include "desktop/views/logs_tab.hpp"
#include "desktop/views/rule_modals.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// "流量", "路由", "日志", "设置".
std::string_view panel_tab_label(ui::PanelTabId tab);

// An update is offered and neither its installation nor the last check failed.
bool update_dot_shown(const UpdateState& update);

struct PanelActions {
    // The connections list's "刷新".
    std::function<void()> refresh_diagnostics;
    std::function<void(std::string script)> run_script;
};

struct PanelInputs {
    const WindowState& state;
    ui::PanelTabId tab = ui::PanelTabId::Traffic;
    const DiagnosticsModel& diagnostics;
    const UpdateState& update;
    HelperLogTail& helper_log;
    // The connections list's last order, kept between renders.
    ConnectionOrder& connection_order;
    PanelActions actions;
    std::uint64_t now_ms = 0;
    // The routes, settings and dialogs start their tasks through this context.
    const UiTaskContext& tasks;
    const RuleModalCells& rule_modal;
    // How the settings' update buttons fetch and install.
    const InstallOptions& updates;
};

// The panel's roots: the "z-panel-inner" block, then each overlay whose cell is set.
std::vector<ui_framework::Node> main_panel(const PanelInputs& in);

}  // namespace desktop::views
