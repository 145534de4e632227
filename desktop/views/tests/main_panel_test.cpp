// The side panel over model fixtures: the body of each tab, the Settings tab's update dot,
// the close button, and overlays that stay open across tab switches.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/views/main_panel.hpp"
#include "panel_fixtures.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ui::PanelTabId;
using views::testing::WindowHarness;

namespace {

// The window with its status page and the side panel open.
void open_panel(WindowHarness& h) {
    // The test window gets its model first. The flag set next is the same cell that the close
    // button clears, so the panel can also be opened again without a new model.
    h.set_model(views::testing::model_with_profile());
    h.set(h.state().panel_open, true);
}

// Finds a tab button by its visible label. The class is matched by prefix because the active tab
// reads "z-panel-tab active". The same prefix also fits the strip "z-panel-tabs" and its
// "z-panel-tabs-spacer", so the second test drops those two. The label must equal the node's whole
// text.
const uif::MountedNode* tab_button(WindowHarness& h, std::string_view label) {
    return h.root().find_first([&](const uif::MountedNode& n) {
        const auto cls = n.attr(uif::Attr::Class);
        return cls && cls->starts_with("z-panel-tab") && !cls->starts_with("z-panel-tabs") && n.text_content() == label;
    });
}

TEST(MainPanelTest, EachTabShowsItsBodyAndMarksItsButton) {
    WindowHarness h;
    open_panel(h);
    const auto* tabs = h.by_class("z-panel-tabs");
    ASSERT_NE(tabs, nullptr);
    // Traffic comes first and is active before any click. That is why the cases below end with
    // Traffic: each click then goes to a tab that is not the current one.
    EXPECT_EQ(WindowHarness::child_classes(*tabs),
              (std::vector<std::string>{"z-panel-tab active", "z-panel-tab", "z-panel-tab", "z-panel-tab",
                                        "z-panel-tabs-spacer", "z-panel-close"}));
    // The four labels and the close sign run together in mount order; the spacer adds no text.
    EXPECT_EQ(tabs->text_content(), "流量路由日志设置×");
    const auto* close = h.by_class("z-panel-close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->attr(uif::Attr::Title), "关闭");

    struct Case {
        std::string_view label;
        PanelTabId tab;
        std::string_view body;
    };
    const std::vector<Case> cases = {
        {"日志", PanelTabId::Logs, "z-logs-tab"},
        {"路由", PanelTabId::Routes, "z-routes"},
        {"设置", PanelTabId::Settings, "z-settings"},
        {"流量", PanelTabId::Traffic, "z-connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        h.click(tab_button(h, c.label));
        EXPECT_EQ(h.state().panel_tab.peek(), c.tab);
        const auto* page = h.by_class("z-panel-page");
        ASSERT_NE(page, nullptr);
        // Exactly one child means the body of the tab before was taken out, not left beside the
        // new one.
        ASSERT_EQ(page->children.size(), 1u);
        EXPECT_EQ(page->children[0]->attr(uif::Attr::Class), c.body);
        // The button is looked up again after the click, and the full class is compared, so the
        // active mark must be there.
        EXPECT_EQ(tab_button(h, c.label)->attr(uif::Attr::Class), "z-panel-tab active");
    }

    // Closing hides the panel; its tab is kept for the next opening.
    h.click(tab_button(h, "日志"));
    h.click(h.by_class("z-panel-close"));
    EXPECT_FALSE(h.state().panel_open.peek());
    EXPECT_EQ(h.by_class("z-panel-inner"), nullptr);
    // Only the open flag is written here, not the tab. Logs is not the tab the panel starts on, so
    // a close that reset the tab would show up in the next check.
    h.set(h.state().panel_open, true);
    EXPECT_NE(h.by_class("z-logs-tab"), nullptr);
}

TEST(MainPanelTest, SettingsDotShowsForAnIdleAvailableUpdateWhileAnotherTabIsOpen) {
    desktop::UpdateState available;
    available.latest = desktop::UpdateManifest{.version = "999.0.0"};
    // Both variants are copies that keep `latest`, so each differs from the plain available update
    // in one field. That one field must be enough to hide the dot.
    desktop::UpdateState failed = available;
    failed.install = desktop::install_phase::Failed{"disk full"};
    desktop::UpdateState check_error = available;
    check_error.last_error = "manifest fetch failed";

    struct Case {
        std::string name;
        desktop::UpdateState update;
        PanelTabId tab;
        bool dot;
    };
    const std::vector<Case> cases = {
        {"available, on Traffic", available, PanelTabId::Traffic, true},
        {"available, on Logs", available, PanelTabId::Logs, true},
        {"available, on Settings", available, PanelTabId::Settings, false},
        {"installation failed", failed, PanelTabId::Traffic, false},
        {"last check failed", check_error, PanelTabId::Traffic, false},
        {"no update", desktop::UpdateState{}, PanelTabId::Traffic, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own window, so no update or tab is carried over from the case before.
        WindowHarness h;
        open_panel(h);
        h.set(h.state().update_mirror, c.update);
        h.set(h.state().panel_tab, c.tab);
        // The settings view's own "关于" label may carry a dot too; only the tabs count here.
        std::vector<const uif::MountedNode*> dots;
        WindowHarness::collect(*h.by_class("z-panel-tabs"), "z-update-dot inline", dots);
        // This has to be an assertion that stops the test, because the next step indexes
        // `dots[0]`.
        ASSERT_EQ(dots.size(), c.dot ? 1u : 0u);
        if (c.dot) {
            // The parent's text is the bare label, so the dot sits in the Settings tab and adds no
            // text of its own.
            EXPECT_EQ(dots[0]->parent->text_content(), "设置");
        }
    }
}

TEST(MainPanelTest, AnOverlayStaysOverThePanelAcrossTabSwitchesUntilItsCellIsCleared) {
    WindowHarness h;
    open_panel(h);
    h.set(h.state().panel_tab, PanelTabId::Routes);
    h.set(h.state().exit_picker_ruleset, std::optional<desktop::ui::RulesetId>(4));
    h.set(h.state().new_ruleset_open, true);
    const auto* panel = h.by_class("z-panel open");
    ASSERT_NE(panel, nullptr);
    const auto roots = WindowHarness::child_classes(*panel);
    // The overlays are mounted beside "z-panel-inner", not within the tab's page, so replacing the
    // page on a tab switch leaves them alone.
    EXPECT_EQ(roots, (std::vector<std::string>{"z-panel-inner", "z-exit-picker-backdrop", "modal-backdrop"}));
    // This is the mounted node's own id, not its Id attribute. It shows whether the same node
    // survived the switch, which finding the attribute again could not tell.
    const auto picker_id = h.by_id("exit-picker")->id;

    h.click(tab_button(h, "日志"));
    ASSERT_NE(h.by_class("z-logs-tab"), nullptr);
    ASSERT_NE(h.by_id("exit-picker"), nullptr);
    EXPECT_EQ(h.by_id("exit-picker")->id, picker_id) << "the overlay was built again";
    EXPECT_NE(h.by_id("new-ruleset-modal"), nullptr);
    // A click inside the box does not reach the panel behind it.
    h.click(h.by_id("exit-picker")->children[0].get());
    EXPECT_EQ(h.state().panel_tab.peek(), PanelTabId::Logs);

    // In their order after the panel; the first closing leaves the others where they were.
    h.set(h.state().rule_from_connection, std::optional<views::RuleCandidate>(views::RuleCandidate{}));
    // The rule modal was opened last, yet it is expected ahead of the new rule set modal, which
    // was already open. Overlays follow a fixed order, not the order of opening. Clearing the
    // picker takes out only the first of the three.
    h.set(h.state().exit_picker_ruleset, std::optional<desktop::ui::RulesetId>());
    std::vector<std::string> ids;
    for (const auto& child : h.by_class("z-panel open")->children) {
        // Each child is named by its Id, or by its class if it has none, as with "z-panel-inner".
        ids.emplace_back(child->attr(uif::Attr::Id).value_or(child->attr(uif::Attr::Class).value_or("")));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"z-panel-inner", "rule-from-connection-modal", "new-ruleset-modal"}));
}

}  // namespace
