// The routes tab and the exit picker over model fixtures: which rule sets are listed and how,
// the latency hints, the exit chip inside its header, and what each control starts.

#include "desktop/views/routes_tab.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_fixtures.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ui::PanelTabId;
using desktop::ui::RulesetId;
using views::testing::by_class_text;
using views::testing::inside;
using views::testing::WindowHarness;

namespace {

// Nine rule sets, each a different case for the list. A set with a blank name stays listed if it
// has a selection (3), a URL that is not blank (7) or a rule count above zero (8); sets 2 and 6
// have none of these and are hidden. The ids are distinct, so each expected row can be traced back
// to its set.
desktop::UiModel routes_model() {
    desktop::UiModel model = views::testing::model_with_profile();
    model.rulesets = {
        {.id = 1, .name = "GeoIP-CN"},
        {.id = 2, .name = "  "},                                  // blank, nothing else: hidden
        {.id = 3, .name = ""},                                    // blank, with a selection: listed
        {.id = 4, .name = "my-domain-list", .rule_count = 12},
        {.id = 5, .name = "Streaming"},
        {.id = 6, .name = " ", .rule_subscribe_url = " "},        // a blank URL does not count
        {.id = 7, .name = "", .rule_subscribe_url = "https://rules.example/x.list"},
        {.id = 8, .name = "\t", .rule_count = 3},
        {.id = 9, .name = "geosite-google"},
    };
    // The three proxies cover the three latency hints: HK has a measured 87 ms, JP has an error,
    // and US has no result at all.
    model.proxies = {{.id = 10, .name = "HK"}, {.id = 11, .name = "JP"}, {.id = 12, .name = "US"}};
    model.selections = {{.ruleset_id = 1, .proxy_id = 10}, {.ruleset_id = 3, .proxy_id = 11},
                        {.ruleset_id = 5, .proxy_id = 99}};  // 99: a proxy no longer there
    // The rules of set 5 stand on both sides of a rule of set 1, so counting and listing have to
    // go by `ruleset_id`, not by position.
    model.custom_rules = {
        {.id = 20, .ruleset_id = 5, .ruleset_name = "Streaming", .rule_type = vpn_config::RuleType::DomainSuffix,
         .rule = "netflix.com"},
        {.id = 21, .ruleset_id = 1, .ruleset_name = "GeoIP-CN", .rule_type = vpn_config::RuleType::Domain,
         .rule = "a.cn"},
        {.id = 22, .ruleset_id = 5, .ruleset_name = "Streaming", .rule_type = vpn_config::RuleType::DomainKeyword,
         .rule = "hulu"},
    };
    model.latency_results = {{.proxy_id = 10, .has_latency = true, .latency_ms = 87},
                             {.proxy_id = 11, .error = std::string("timeout")}};
    return model;
}

// The visible parts of one group's header. The defaulted comparison lets a test check the whole
// list, with its order, in one step.
struct Group {
    std::string dot, title, sub, chip;
    bool operator==(const Group&) const = default;
};

// Reads each group from its header, the group's first child. The dot is the header's first child;
// the other parts are found by class within the header, so the rows of an expanded group are not
// mixed in.
std::vector<Group> groups(WindowHarness& h) {
    std::vector<Group> out;
    for (const auto* group : h.all_of_class("z-ruleset-group")) {
        const auto* header = group->children.at(0).get();
        out.push_back({std::string(header->children.at(0)->attr(uif::Attr::Class).value_or("")),
                       inside(header, "z-row-title")->text_content(), inside(header, "z-row-sub")->text_content(),
                       inside(header, "z-picker-chip-value")->text_content()});
    }
    return out;
}

TEST(RoutesTabTest, ListsTheVisibleSetsWithTheirTagsExitsAndOwnRuleCounts) {
    WindowHarness h;
    views::testing::open_tab(h, routes_model(), PanelTabId::Routes);
    // The dot follows the selection and the chip follows the proxy. Streaming is selected to proxy
    // 99, which is not in the model, so its dot is green while its chip still reads "选择". The
    // count comes from the custom rules, not from `rule_count`: "my-domain-list" has 12 there and
    // shows 0. A set without a tag keeps the trailing separator.
    EXPECT_EQ(groups(h), (std::vector<Group>{
                             {"z-dot green", "GeoIP-CN", "1 条规则 · geoip", "HK"},
                             {"z-dot green", "Rule set #3", "0 条规则 · ", "JP"},
                             {"z-dot gray", "my-domain-list", "0 条规则 · domain", "选择"},
                             {"z-dot green", "Streaming", "2 条规则 · ", "选择"},
                             {"z-dot gray", "Rule set #7", "0 条规则 · ", "选择"},
                             {"z-dot gray", "Rule set #8", "0 条规则 · ", "选择"},
                             {"z-dot gray", "geosite-google", "0 条规则 · geosite", "选择"},
                         }));
    // No control has been used yet, so there is no status text and its element is not mounted.
    EXPECT_EQ(h.by_class("z-toolbar-status"), nullptr);
    EXPECT_EQ(h.text_of_class("z-toolbar"), "规则集+ 规则集测速");

    // The same window gets a new model, so this checks an update of a mounted tab. Its only set is
    // blank and therefore hidden, which must give the empty message and not an empty section.
    desktop::UiModel empty = views::testing::model_with_profile();
    empty.rulesets = {{.id = 2, .name = " "}};
    h.set_model(empty);
    EXPECT_EQ(h.text_of_class("z-empty"), "暂无规则集 · 点击右上角 + 规则集 新建");
    EXPECT_EQ(h.by_class("z-section"), nullptr);
}

TEST(RoutesTabTest, OneGroupExpandsAtATimeAndTheExitChipOnlyOpensThePicker) {
    WindowHarness h;
    views::testing::open_tab(h, routes_model(), PanelTabId::Routes);
    // Starts at the title with this text, climbs two parents and takes the header button from
    // there. The title must be on the page, since its parents are followed directly. The lookup is
    // repeated on each call, so it sees the page as it is after the last click.
    auto header = [&](std::string_view title) {
        return inside(by_class_text(h, "z-row-title", title)->parent->parent, "z-row z-row-button");
    };

    h.click(header("Streaming"));
    EXPECT_EQ(h.state().expanded_ruleset.peek(), RulesetId{5});
    const auto* children = h.by_class("z-ruleset-children");
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(WindowHarness::child_classes(*children), (std::vector<std::string>{"z-row", "z-row", "z-add-rule-inline"}));
    // Rules 20 and 22 appear in model order, each with its type, its value, the set's name and a
    // delete button. Rule 21 belongs to set 1 and must not appear.
    EXPECT_EQ(children->text_content(),
              "DomainSuffix · netflix.com→ Streaming删除DomainKeyword · hulu→ Streaming删除+ 添加规则");
    EXPECT_EQ(inside(header("Streaming"), "z-row-chevron")->text_content(), "▾");

    // Another group collapses the first; its own header collapses it again.
    h.click(header("my-domain-list"));
    // One children block in the whole window proves that Streaming's block is gone.
    EXPECT_EQ(h.all_of_class("z-ruleset-children").size(), 1u);
    // The set has a `rule_count` of 12 but no custom rules, and it is the custom rules that decide
    // whether this message is shown.
    EXPECT_EQ(h.text_of_class("z-empty z-nested"), "此规则集暂无自定义规则");
    h.click(header("my-domain-list"));
    EXPECT_EQ(h.state().expanded_ruleset.peek(), std::nullopt);

    // The chip inside a collapsed header: the picker opens, the group stays collapsed.
    h.click(inside(header("GeoIP-CN"), "z-picker-chip"));
    // The chip lies within the header, whose own click expands the group. The two checks together
    // show that a click on the chip does its own work and does not also reach the header.
    EXPECT_EQ(h.state().exit_picker_ruleset.peek(), RulesetId{1});
    EXPECT_EQ(h.state().expanded_ruleset.peek(), std::nullopt);
    // The two arrows are separate: the chip's points down while its picker is open, the row's
    // stays closed with its group.
    EXPECT_EQ(inside(header("GeoIP-CN"), "z-picker-chip-chevron")->text_content(), "▾");
    EXPECT_EQ(inside(header("GeoIP-CN"), "z-row-chevron")->text_content(), "▸");

    h.click(inside(header("Streaming"), "z-row z-row-button"));
    h.click(h.by_class("z-add-rule-inline"));
    // The add button passes on the id of the group it stands in, here 5.
    EXPECT_EQ(h.state().add_rule_ruleset.peek(), RulesetId{5});
    h.click(by_class_text(h, "z-toolbar-btn", "+ 规则集"));
    EXPECT_TRUE(h.state().new_ruleset_open.peek());
}

// Opens the picker by writing its cell, then compares each row's class and text, joined by a bar.
// The class shows which proxy is selected and the text ends with the latency hint.
TEST(ExitPickerTest, RowsCarryLatencyHintsAndTheSelectedProxy) {
    struct Case {
        std::string name;
        RulesetId set;
        bool no_proxies;
        std::string title;
        std::vector<std::string> rows;  // class | text
    };
    // The selected row has "active" in its class and a closing dot in its text. Set 5 points to
    // proxy 99, so no row is marked. Set 42 is not in the model: the title falls back to a general
    // text and the proxies are still listed.
    const std::vector<Case> cases = {
        {"selected HK", 1, false, "GeoIP-CN · 选择出口",
         {"z-exit-picker-row active|HK87 ms·", "z-exit-picker-row|JPfailed", "z-exit-picker-row|USnot tested"}},
        {"dangling selection", 5, false, "Streaming · 选择出口",
         {"z-exit-picker-row|HK87 ms", "z-exit-picker-row|JPfailed", "z-exit-picker-row|USnot tested"}},
        {"deleted set", 42, false, "选择出口 · 选择出口",
         {"z-exit-picker-row|HK87 ms", "z-exit-picker-row|JPfailed", "z-exit-picker-row|USnot tested"}},
        {"no proxies", 1, true, "GeoIP-CN · 选择出口", {"z-empty|暂无可用节点"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        desktop::UiModel model = routes_model();
        // Set 1 keeps its selection of proxy 10 while the list of proxies is emptied, so the empty
        // message must win over the selection.
        if (c.no_proxies) model.proxies.clear();
        views::testing::open_tab(h, model, PanelTabId::Routes);
        h.set(h.state().exit_picker_ruleset, std::optional<RulesetId>(c.set));
        EXPECT_EQ(h.text_of_class("z-exit-picker-title"), c.title);
        std::vector<std::string> rows;
        for (const auto& row : h.by_class("z-exit-picker-list")->children) {
            rows.push_back(std::string(row->attr(uif::Attr::Class).value_or("")) + "|" + row->text_content());
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// Runs each control twice, once with tasks accepted and once with the start of a task refused. The
// controls must react in both runs, and a refusal must end up as text on the page.
TEST(RoutesHandlersTest, EachControlWritesItsStatusAndStartsItsTaskEvenWhenTheThreadFails) {
    struct Case {
        std::string name;
        std::function<void(WindowHarness&)> act;
        std::string task;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"测速", [](WindowHarness& h) { h.click(by_class_text(h, "z-toolbar-btn ghost", "测速")); },
         "zev-ui-proxy-latency", "Testing proxy latency..."},
        {"删除 of a rule",
         [](WindowHarness& h) {
             // The delete buttons stand in the rows of an expanded group, so set 5 has to be
             // opened before one can be clicked.
             h.set(h.state().expanded_ruleset, std::optional<RulesetId>(5));
             h.click(by_class_text(h, "z-row-action", "删除"));
         },
         "zev-ui-delete-custom-rule", "Deleting custom rule..."},
        {"a picker row",
         [](WindowHarness& h) {
             h.set(h.state().exit_picker_ruleset, std::optional<RulesetId>(5));
             h.click(inside(h.by_class("z-exit-picker-list"), "z-exit-picker-row", "JP"));
             // Checked within the action, so it holds for both runs: the picker closes on the
             // choice, even if the task could not be started.
             EXPECT_EQ(h.state().exit_picker_ruleset.peek(), std::nullopt);
         },
         "zev-ui-assign-proxy", "Updating rule assignment..."},
    };
    for (const bool refused : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (refused ? ", refused" : ""));
            WindowHarness h;
            views::testing::open_tab(h, routes_model(), PanelTabId::Routes);
            // Set after the tab is open and before the action, so it is the control's own task
            // that is refused.
            if (refused) h.refuse_tasks("Resource temporarily unavailable");
            c.act(h);
            // The harness records the task's name even when it refuses it, so the same single
            // entry is expected in both runs.
            EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{c.task});
            // On a refusal the progress text must not stay, as no task would ever replace it; the
            // reason for the failure takes its place.
            EXPECT_EQ(h.state().routes_status.peek(),
                      refused ? "failed to start background task: Resource temporarily unavailable" : c.status);
            // The toolbar shows the cell's text as it is. This is the other side of the first
            // test, where the element is missing while there is no status.
            EXPECT_EQ(h.text_of_class("z-toolbar-status"), h.state().routes_status.peek());
        }
    }

    // The backdrop closes the picker; a click inside its box does not.
    WindowHarness h;
    // A new window, as those of the loop are gone and their recorded tasks with them. The last
    // check can then show that opening and closing the picker starts no task.
    views::testing::open_tab(h, routes_model(), PanelTabId::Routes);
    h.set(h.state().exit_picker_ruleset, std::optional<RulesetId>(1));
    // The title lies inside the box, so this click must not count as one on the backdrop around
    // it.
    h.click(h.by_class("z-exit-picker-title"));
    EXPECT_EQ(h.state().exit_picker_ruleset.peek(), RulesetId{1});
    h.click(h.by_class("z-exit-picker-backdrop"));
    EXPECT_EQ(h.state().exit_picker_ruleset.peek(), std::nullopt);
    EXPECT_TRUE(h.recorded().tasks.empty());
}

}  // namespace
