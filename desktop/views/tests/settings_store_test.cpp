// The routes tab, its dialogs and the settings against the real store in a temporary
// configuration directory and the fake helper: the clicks start real tasks, which change the
// store and reload the model the views show.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/views/routes_tab.hpp"
#include "settings_fixtures.hpp"
#include "task_fixture.hpp"
#include "testing_support/process.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ui::PanelTabId;
using views::testing::by_class_text;
using views::testing::inside;
using views::testing::WindowHarness;

namespace {

// The window whose handlers start real tasks on the rig's threads.
struct StoreWindow {
    // Declared before the window, so it is built first and destroyed last: the window's context
    // comes from the rig and its tasks run on the rig's threads.
    desktop::testing::TaskRig rig;
    // The context is the rig's, but with the cells of this window, so that what a task writes
    // lands in the state the views draw. The lambda holds this, so a StoreWindow has to stay where
    // it was built.
    WindowHarness h{true, {}, "/nonexistent/helper.log", [this](const views::WindowState& state) {
                        desktop::UiTaskContext context = rig.context_;
                        context.cells = desktop::TaskCells::from(state);
                        return context;
                    }};

    // Waits for every task started so far and renders what they wrote.
    void finish() {
        // The join has to come first: settling earlier could render before a task has written its
        // result.
        rig.threads_.join();
        h.settle();
    }
    void load(PanelTabId tab) {
        // Called directly, with no join after it, since the tests read the loaded model as soon as
        // load returns.
        desktop::refresh_model(h.view().tasks);
        h.settle();
        h.set(h.state().panel_tab, tab);
        h.set(h.state().panel_open, true);
    }
    // Goes from the title two parents up to the header that also holds the subtitle and the exit
    // chip. It gives null when no row has exactly this title, which inside() passes on.
    const uif::MountedNode* header(std::string_view title) {
        const auto* t = by_class_text(h, "z-row-title", title);
        return t == nullptr ? nullptr : t->parent->parent;
    }
    // Counts the dialog's inputs in document order from 0. The dialog has to be open, as its node
    // is used unchecked; an index past the last input throws.
    const uif::MountedNode* field(std::string_view modal, int index) {
        std::vector<const uif::MountedNode*> inputs;
        std::function<void(const uif::MountedNode&)> walk = [&](const uif::MountedNode& n) {
            if (n.tag == uif::Tag::Input) inputs.push_back(&n);
            for (const auto& child : n.children) walk(*child);
        };
        walk(*h.by_id(modal));
        return inputs.at(index);
    }
};

TEST(RoutesStoreTest, CreateASetAssignItsExitAddAndDeleteACustomRule) {
    StoreWindow w;
    auto store = w.rig.store();
    // The id is kept to compare with the selection stored later.
    const std::int64_t hk = store.add_ss_url("HK", "ss://YWVzLTEyOC1nY206c2VjcmV0@192.0.2.10:8388#HK").value();
    w.load(PanelTabId::Routes);

    for (const std::string name : {" Streaming ", "AI"}) {
        w.h.click(by_class_text(w.h, "z-toolbar-btn", "+ 规则集"));
        w.h.input(w.field("new-ruleset-modal", 0), name);
        w.h.click(by_class_text(w.h, "button primary", "创建"));
        // Checked before finish(), so the dialog closes on the click and does not wait for the
        // task.
        EXPECT_EQ(w.h.by_id("new-ruleset-modal"), nullptr);
        w.finish();
    }
    std::map<std::string, std::int64_t> created;
    // Held in a variable because looping directly over value() of a temporary result would leave
    // the loop reading a destroyed list.
    const auto sets = store.list_rulesets().value();
    for (const auto& set : sets) created[set.name] = set.id;
    // Has to come before the lookups below: operator[] on a missing name would quietly add it with
    // id 0. Going by name also leaves room for other sets in the store and for any order.
    ASSERT_TRUE(created.contains("Streaming") && created.contains("AI"));
    const std::int64_t streaming = created["Streaming"], ai = created["AI"];
    // The rows are there without another load, so the create tasks themselves brought the new sets
    // into the model.
    ASSERT_NE(w.header("Streaming"), nullptr);
    ASSERT_NE(w.header("AI"), nullptr);

    // The exit of Streaming, through its chip and the picker.
    w.h.click(inside(w.header("Streaming"), "z-picker-chip"));
    w.h.click(inside(w.h.by_class("z-exit-picker-list"), "z-exit-picker-row", "HK"));
    EXPECT_EQ(w.h.by_id("exit-picker"), nullptr);
    w.finish();
    ASSERT_EQ(store.list_selections().value().size(), 1u);
    EXPECT_EQ(store.list_selections().value()[0].ruleset_id, streaming);
    EXPECT_EQ(store.list_selections().value()[0].proxy_id, hk);
    EXPECT_EQ(w.h.state().routes_status.peek(), "已切换出口");
    EXPECT_EQ(inside(w.header("Streaming"), "z-picker-chip-value")->text_content(), "HK");
    EXPECT_EQ(inside(w.header("AI"), "z-picker-chip-value")->text_content(), "选择");

    // A rule for AI, which has no exit: stored once, and AI still has none.
    w.h.click(w.header("AI"));
    // The add button belongs to an expanded set, so the header of AI is clicked first.
    w.h.click(w.h.by_class("z-add-rule-inline"));
    w.h.input(w.field("add-rule-modal", 0), " openai.com ");
    w.h.click(by_class_text(w.h, "button primary", "添加"));
    w.finish();
    auto rules = store.list_custom_rules().value();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].ruleset_id, ai);
    EXPECT_EQ(rules[0].rule, "openai.com");
    EXPECT_EQ(rules[0].rule_type, vpn_config::RuleType::DomainSuffix);
    // Still the one selection made for Streaming: adding a rule does not choose an exit for its
    // set.
    EXPECT_EQ(store.list_selections().value().size(), 1u);
    EXPECT_EQ(w.h.state().routes_status.peek(), "Custom rule added.");
    // Emptied by the time the task has finished, so the next rule starts with a blank field.
    EXPECT_EQ(w.h.view().rule_modal.add_rule_value.peek(), "");
    // Nothing follows the separator for this set, so the subtitle ends in a space.
    EXPECT_EQ(inside(w.header("AI"), "z-row-sub")->text_content(), "1 条规则 · ");
    EXPECT_EQ(w.h.text_of_class("z-row-title z-mono"), "DomainSuffix · openai.com");

    w.h.click(by_class_text(w.h, "z-row-action", "删除"));
    w.finish();
    EXPECT_TRUE(store.list_custom_rules().value().empty());
    EXPECT_EQ(w.h.state().routes_status.peek(), "Custom rule deleted.");
    EXPECT_EQ(w.h.text_of_class("z-empty z-nested"), "此规则集暂无自定义规则");
}

TEST(SettingsStoreTest, NoProxyListSeededWithoutTheHelperAndSavedWithTheStoredEntries) {
    StoreWindow w;
    auto store = w.rig.store();
    ASSERT_TRUE(store.add_no_proxy_entry("*.local"));
    ASSERT_TRUE(store.add_no_proxy_entry("10.0.0.0/8"));
    // The helper's connection never opened: every status request fails.
    w.load(PanelTabId::Settings);
    // Makes sure the case is the intended one: no helper status arrived, and the text below still
    // holds the stored entries, one to a line.
    ASSERT_FALSE(w.h.state().ui_model.peek().has_status);
    EXPECT_EQ(w.h.state().no_proxy_text.peek(), "*.local\n10.0.0.0/8");

    const auto* area = w.h.root().find_first([](const uif::MountedNode& n) { return n.tag == uif::Tag::Textarea; });
    // The field holds the whole list, so the stored entries are typed again with the new one. Its
    // outer spaces must not reach the store.
    w.h.input(area, "*.local\n10.0.0.0/8\n intranet.corp ");
    w.h.click(by_class_text(w.h, "z-btn-inline", "保存"));
    w.finish();
    std::vector<std::string> saved;
    const auto entries = store.list_no_proxy_entries().value();
    for (const auto& entry : entries) saved.push_back(entry.value);
    // The exact list shows that saving neither doubled the two stored entries nor lost one, and
    // that the order of the lines is kept.
    EXPECT_EQ(saved, (std::vector<std::string>{"*.local", "10.0.0.0/8", "intranet.corp"}));
    EXPECT_EQ(w.h.state().no_proxy_status.peek(), "已保存 3 条");
}

TEST(SettingsStoreTest, ClearingIgnoredVersionsWritesTheFileEvenIntoANewDirectory) {
    testing_support::TempDir dir;
    // Neither "new" nor "zev" exists yet, so two levels have to be created before the file can be
    // written.
    const std::filesystem::path config_dir = dir.path() / "new" / "zev";
    // Built without a rig, with just the services and cells this action needs. The file is read
    // straight after the click, so clearing has to be done by the time the click returns.
    WindowHarness h(true, {}, "/nonexistent/helper.log", [&](const views::WindowState& state) {
        desktop::UiTaskContext context;
        context.services.config_dir = config_dir;
        context.services.update = std::make_shared<desktop::SharedUpdateState>();
        context.cells = desktop::TaskCells::from(state);
        return context;
    });
    auto& shared = *h.view().tasks.services.update;
    shared.modify([](desktop::UpdateState& s) { s.ignored_versions = {"1.2.0", "1.3.0"}; });
    views::testing::open_tab(h, views::testing::model_with_profile(), PanelTabId::Settings);
    // The row is drawn from update_mirror, not from the shared state, so the versions are copied
    // over by hand before the click.
    h.set(h.state().update_mirror, shared.read());
    h.click(by_class_text(h, "z-btn-inline", "清空"));
    // Compared byte for byte: an empty list is still written out, indented and with no newline at
    // the end.
    EXPECT_EQ(testing_support::read_file(config_dir / "update-ignored.json"), "{\n  \"versions\": []\n}");
    EXPECT_TRUE(shared.read().ignored_versions.empty());
    EXPECT_EQ(by_class_text(h, "z-row-title", "已忽略版本"), nullptr);
    // Private like every other path of the directory: the store beside it holds passwords.
    for (const auto& created : {config_dir.parent_path(), config_dir}) {
        // owner_all is mode 0700. The parent is checked as well, since it was created by the same
        // action.
        EXPECT_EQ(std::filesystem::status(created).permissions(), std::filesystem::perms::owner_all) << created;
    }
}

}  // namespace
