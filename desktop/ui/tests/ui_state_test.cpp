/*
 * Checks the window's cells inside a headless root, since cells can only be made from a render's
 * scope. Each test that needs them creates the state through once() in the render function and
 * keeps a pointer to it, then peeks at or writes the cells from outside. After a write the test
 * calls run_pending() so that the root renders again before the nodes are examined. The simple
 * types below fill the template parameters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ui/ui_state.hpp"
#include "desktop/ui_framework/headless.hpp"
#include "desktop/ui_framework/root.hpp"

namespace uif = desktop::ui_framework;
using namespace desktop::ui;

namespace {

// Stand-ins for the value types other parts of the application define.
struct Model {
    // Value-initialising the model applies this default, so finding IDLE in the cell shows that
    // create() started from Model{}.
    std::string run_mode = "IDLE";
    std::vector<int> profiles;
};
// A value-initialised enum is 0, so the enumerator expected as the initial sort order has to be
// the one with that value.
enum class SortMode : std::uint8_t { RecentActivity = 0, Other = 1 };
enum class Chip : std::uint8_t { First = 0, Second = 1 };
// UiState uses each of these names except RuleChipType, which RuleModalCells alone needs.
struct TestTypes {
    using UiModel = Model;
    using DiagnosticsModel = std::vector<int>;
    using HudMessage = std::string;
    using UpdateState = int;
    using RuleCandidate = std::string;
    using ConnectionFilter = std::vector<std::string>;
    using ConnectionSortMode = SortMode;
    using ConnectionRow = int;
    using RuleChipType = Chip;
};
using State = UiState<TestTypes>;
using ModalCells = RuleModalCells<TestTypes>;

struct Context {};

TEST(UiStateTest, CellsStartWithTheirInitialValues) {
    uif::HeadlessHost host;
    // The pointer refers to the object that once() keeps, so it may be used only while the root is
    // alive.
    State* state = nullptr;
    auto root = uif::Root::create(Context{},
                                  [&](uif::Render& r) {
                                      state = &r.once<State>([&] { return State::create(r.cells()); });
                                      return std::vector<uif::Node>{};
                                  },
                                  host.root_options());
    root->start();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->ui_model.peek().run_mode, "IDLE");
    EXPECT_FALSE(state->hud.peek().has_value());
    EXPECT_EQ(state->status_text.peek(), "");
    EXPECT_FALSE(state->panel_open.peek());
    EXPECT_EQ(state->panel_tab.peek(), PanelTabId::Traffic);
    EXPECT_EQ(state->import_origin.peek(), ImportOrigin::Onboarding);
    EXPECT_FALSE(state->expanded_ruleset.peek().has_value());
    EXPECT_EQ(state->connection_sort_mode.peek(), SortMode::RecentActivity);
    EXPECT_FALSE(state->selected_connection.peek().has_value());
    EXPECT_FALSE(state->no_proxy_seeded.peek());
    // Distinct cells, not copies of one handle.
    EXPECT_FALSE(state->system_proxy_on.same_cell(state->launch_at_login));
}

TEST(UiStateTest, ImportOriginOtherThanZeroIsSettings) {
    EXPECT_EQ(import_origin_from_byte(0), ImportOrigin::Onboarding);
    // 2 and 255 match no enumerator, so a plain cast would give a value that is neither origin.
    for (std::uint8_t v : {1, 2, 255}) {
        EXPECT_EQ(import_origin_from_byte(v), ImportOrigin::Settings);
    }
}

// The panel's nodes exist only while it is open; its cells, made at its first render, stay.
TEST(UiStateTest, ClosingAndReopeningThePanelKeepsItsCells) {
    uif::HeadlessHost host;
    State* state = nullptr;
    // Counts runs of the factory, not renders: it has to stay at 1 however often the panel is
    // opened.
    int modal_cells_made = 0;
    auto root = uif::Root::create(
        Context{},
        [&](uif::Render& r) {
            State& s = r.once<State>([&] { return State::create(r.cells()); });
            state = &s;
            std::vector<uif::Node> out;
            // The dialog cells are requested only in this branch, so a window whose panel has
            // never been opened has not made them.
            if (s.panel_open.read()) {
                ModalCells& m = r.once<ModalCells>([&] {
                    ++modal_cells_made;
                    return ModalCells::create(r.cells());
                });
                out.push_back(uif::aside("z-panel open")
                                  .add(uif::div("tab").text(std::to_string(static_cast<int>(s.panel_tab.read()))))
                                  .add(uif::input("text", "value")
                                           .value(m.add_rule_value.read())
                                           .on_input([cell = m.add_rule_value](const uif::Event& e) {
                                               // The handler holds its own copy of the cell handle,
                                               // and what it writes is what the next render passes
                                               // to value().
                                               cell.write(e.value);
                                           })));
            } else {
                out.push_back(uif::aside("z-panel"));
            }
            return out;
        },
        host.root_options());
    root->start();
    EXPECT_EQ(modal_cells_made, 0);

    state->panel_open.write(true);
    host.run_pending();
    EXPECT_EQ(modal_cells_made, 1);
    state->panel_tab.write(PanelTabId::Logs);
    // The field comes from the render that opened the panel; its id is needed to address the page
    // message below.
    const auto* field = root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "value"; });
    ASSERT_NE(field, nullptr);
    // What the user typed reaches the cell through the handler the dialog would attach.
    root->handle_page_message(R"({"kind":"input","path":[)" + std::to_string(field->id) + R"(],"value":"example.com"})");
    // Handles the tab change and the typed text together, before the panel closes.
    host.run_pending();

    state->panel_open.write(false);
    host.run_pending();
    EXPECT_EQ(root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "tab"; }), nullptr);
    // The reopened panel is built from new nodes, so whatever it shows again must have come from
    // the cells.
    state->panel_open.write(true);
    host.run_pending();
    EXPECT_EQ(modal_cells_made, 1);
    const auto* tab = root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "tab"; });
    ASSERT_NE(tab, nullptr);
    // Logs has the value 2, and it was chosen before the panel was closed.
    EXPECT_EQ(tab->text_content(), "2");
    // The field is looked up again because the earlier pointer belongs to nodes that were removed
    // on closing.
    field = root->find_first([](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == "value"; });
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->dom_value, "example.com");
}

}  // namespace
