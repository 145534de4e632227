/*
 * Assembles the main panel: a tab bar, the body of the current tab, and the dialogs whose cells
 * are set. main_panel first settles on a valid tab, then passes body a copy of the inputs carrying
 * it, so that buttons and body agree. Clicks on the tab bar only write cells of the window state;
 * what is shown follows from reading the inputs on the next render.
 */
#include "desktop/views/main_panel.hpp"

#include <array>
#include <utility>
#include <variant>

#include "desktop/views/connections_list.hpp"
#include "desktop/views/routes_tab.hpp"
#include "desktop/views/settings_view.hpp"

namespace desktop::views {

namespace uif = ui_framework;
using ui::PanelTabId;

std::string_view panel_tab_label(PanelTabId tab) {
    switch (tab) {
        case PanelTabId::Traffic: return "流量";
        case PanelTabId::Routes: return "路由";
        case PanelTabId::Logs: return "日志";
        case PanelTabId::Settings: return "设置";
    }
    return "设置";
}

// A failed install or a recorded error hides the dot even though an update is available.
bool update_dot_shown(const UpdateState& update) {
    return update_available(update) && !std::holds_alternative<install_phase::Failed>(update.install) &&
           !update.last_error.has_value();
}

namespace {

uif::Node panel_tab(PanelTabId tab, PanelTabId current, const uif::Cell<PanelTabId>& cell, bool dot) {
    uif::Node button = uif::button(tab == current ? "z-panel-tab active" : "z-panel-tab")
                           .text(std::string(panel_tab_label(tab)))
                           .on_click([cell, tab](const uif::Event&) { cell.write(tab); });
    if (dot) button.add(uif::span("z-update-dot inline"));
    return button;
}

// Builds only the chosen tab's body, so work tied to a tab, such as checking the helper log,
// happens only while that tab is rendered. Settings breaks out of the switch to share the final
// return with unlisted values.
uif::Node body(const PanelInputs& in) {
    const WindowState& s = in.state;
    switch (in.tab) {
        case PanelTabId::Traffic:
            return connections_list(in.diagnostics,
                                    {s.connection_filter, s.filter_popover_open, s.connection_sort_mode,
                                     s.sort_popover_open, s.selected_connection, s.rule_from_connection},
                                    in.actions.refresh_diagnostics, in.now_ms, &in.connection_order);
        case PanelTabId::Routes:
            return routes_tab(s.ui_model.read(), s, in.tasks);
        case PanelTabId::Logs: {
            // refresh leaves the file work to a worker, so the read on the next line may still
            // give the previous text, or none on the first visit.
            in.helper_log.refresh();
            return logs_tab(in.diagnostics, in.helper_log.text().read(), in.now_ms, in.actions.run_script);
        }
        case PanelTabId::Settings:
            break;
    }
    return settings_view(s.ui_model.read(), in.update, s, in.tasks, in.updates);
}

}  // namespace

std::vector<uif::Node> main_panel(const PanelInputs& in) {
    const WindowState& s = in.state;
    // A value above 3, say 7, is outside the four tabs and becomes Settings. Without this no
    // button would be marked active.
    const PanelTabId tab = static_cast<std::uint8_t>(in.tab) > 3 ? PanelTabId::Settings : in.tab;
    // The dot points the way to Settings, so it goes once that tab is open.
    const bool settings_dot = update_dot_shown(in.update) && tab != PanelTabId::Settings;

    uif::Node tabs = uif::div("z-panel-tabs");
    for (PanelTabId id : {PanelTabId::Traffic, PanelTabId::Routes, PanelTabId::Logs, PanelTabId::Settings}) {
        tabs.add(panel_tab(id, tab, s.panel_tab, id == PanelTabId::Settings && settings_dot));
    }
    tabs.add(uif::div("z-panel-tabs-spacer"));
    tabs.add(uif::button("z-panel-close").title("关闭").text("×").on_click([open = s.panel_open](const uif::Event&) {
        open.write(false);
    }));

    PanelInputs shown = in;
    // body reads the tab from its inputs, so the corrected value has to be put into the copy.
    shown.tab = tab;
    std::vector<uif::Node> out;
    // Each tab's body is its own node: a switch inserts the new body afresh.
    out.push_back(uif::div("z-panel-inner")
                      .add(std::move(tabs))
                      .add(uif::div("z-panel-body")
                               .add(uif::div("z-panel-page")
                                        .key(std::to_string(static_cast<int>(tab)))
                                        .add(body(shown)))));
    const UiModel model = s.ui_model.read();
    // The dialogs are separate nodes placed after the panel, not inside its page. Each depends on
    // its own cell, so more than one may be returned, in this order.
    if (const auto set = s.exit_picker_ruleset.read()) out.push_back(exit_picker(model, *set, s, in.tasks));
    if (const auto set = s.add_rule_ruleset.read()) {
        out.push_back(add_rule_modal(model, *set, s, in.rule_modal, in.tasks));
    }
    // body hands this same cell to connections_list, which links the Traffic tab to this dialog.
    if (const auto candidate = s.rule_from_connection.read()) {
        out.push_back(rule_from_connection_modal(model, *candidate, s, in.rule_modal, in.tasks));
    }
    if (s.new_ruleset_open.read()) out.push_back(new_ruleset_modal(s, in.tasks));
    return out;
}

}  // namespace desktop::views
