// The three rule dialogs over model fixtures: the chips on offer, a candidate's value as each
// chip normalises it, blank values and names that do nothing, the rule set chosen in the
// rule-from-connection dialog, and the tasks the confirm buttons start.

#include "desktop/views/rule_modals.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_fixtures.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::RuleChipType;
using desktop::ui::PanelTabId;
using desktop::ui::RulesetId;
using views::testing::by_class_text;
using views::testing::inside;
using views::testing::WindowHarness;

namespace {

// Set 8 is named with a single space, so its display name has to come from its id. It is also the
// only set with an exit, proxy 10. The ids differ from the list positions, so an index taken for
// an id shows up in the tests.
desktop::UiModel two_sets() {
    desktop::UiModel model = views::testing::model_with_profile();
    model.rulesets = {{.id = 3, .name = "AI"}, {.id = 8, .name = " "}};
    model.proxies = {{.id = 10, .name = "HK"}};
    model.selections = {{.ruleset_id = 8, .proxy_id = 10}};
    return model;
}

// Each entry is the chip's full class attribute, a bar and its text, so the chosen chip reads
// "z-chip active|DOMAIN". The chip row has to be mounted, because the lookup result is used
// without a check.
std::vector<std::string> chips(WindowHarness& h) {
    std::vector<std::string> out;
    for (const auto& chip : h.by_class("z-chip-row")->children) {
        out.push_back(std::string(chip->attr(uif::Attr::Class).value_or("")) + "|" + chip->text_content());
    }
    return out;
}

// Takes the first input of the whole window in tree order, so it finds the dialog's field only
// while no other input is mounted before it. The result is null when there is none.
const uif::MountedNode* value_field(WindowHarness& h) {
    return h.root().find_first([](const uif::MountedNode& n) { return n.tag == uif::Tag::Input; });
}

TEST(AddRuleModalTest, ChipsValueAndConfirm) {
    WindowHarness h;
    views::testing::open_tab(h, two_sets(), PanelTabId::Routes);
    // The optional id is both the open flag and the target: a value opens the dialog for that set,
    // and nullopt means closed.
    h.set(h.state().add_rule_ruleset, std::optional<RulesetId>(3));
    // The text of the whole header is joined without a separator, so the title ending in "AI" runs
    // straight into the subtitle.
    EXPECT_EQ(h.text_of_class("modal-header"), "添加规则 · AI新规则将归入此规则集,使用其当前出口");
    // No address-range chip: such a rule could never match.
    EXPECT_EQ(chips(h), (std::vector<std::string>{"z-chip active|DOMAIN-SUFFIX", "z-chip|DOMAIN",
                                                  "z-chip|DOMAIN-KEYWORD"}));
    h.click(by_class_text(h, "z-chip", "DOMAIN-KEYWORD"));
    EXPECT_EQ(h.view().rule_modal.add_rule_type.peek(), RuleChipType::DomainKeyword);

    // Blank: nothing starts and the dialog stays.
    h.input(value_field(h), "   ");
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_TRUE(h.recorded().tasks.empty());
    EXPECT_EQ(h.state().add_rule_ruleset.peek(), RulesetId{3});

    // Closed and reopened, the chip and the value stay; "添加" closes even when no thread starts.
    h.input(value_field(h), " openai ");
    // Cancelling clears only the target set. The chip and the text live in rule_modal, which
    // outlasts the dialog, so both are there when it opens again.
    h.click(by_class_text(h, "button secondary", "取消"));
    EXPECT_EQ(h.by_id("add-rule-modal"), nullptr);
    h.set(h.state().add_rule_ruleset, std::optional<RulesetId>(3));
    // The spaces are still around the text: the field keeps what was typed, and closing the dialog
    // does not trim it.
    EXPECT_EQ(value_field(h)->dom_value.value_or(""), " openai ");
    EXPECT_EQ(chips(h)[2], "z-chip active|DOMAIN-KEYWORD");
    // From here on a task start fails. The name is recorded all the same, so recorded().tasks
    // lists attempts to start, not threads that ran.
    h.refuse_tasks("out of threads");
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{"zev-ui-add-custom-rule"});
    EXPECT_EQ(h.state().routes_status.peek(), "failed to start background task: out of threads");
    EXPECT_EQ(h.state().add_rule_ruleset.peek(), std::nullopt);

    // A set deleted meanwhile: the title repeats the words.
    h.set(h.state().add_rule_ruleset, std::optional<RulesetId>(77));
    // Only the start of the header is compared, since the subtitle follows it. The length is
    // counted in bytes, as substr counts, so the cut falls exactly at the end of the UTF-8
    // literal.
    EXPECT_EQ(h.text_of_class("modal-header").substr(0, std::string("添加规则 · 添加规则").size()), "添加规则 · 添加规则");
    h.click(h.by_id("add-rule-modal"));
    EXPECT_EQ(h.state().add_rule_ruleset.peek(), std::nullopt);
}

// Typing "typed" before each chip means the expected value can only have come from raw_value, not
// from the field. The steps of a case share one window, so each chip starts from what the chip
// before it left.
TEST(RuleFromConnectionModalTest, EachChipNormalisesTheRawValueAndReplacesTypedText) {
    struct Case {
        std::string raw;
        RuleChipType suggested;
        std::vector<std::pair<std::string, std::string>> steps;  // chip clicked, value after
    };
    const std::vector<Case> cases = {
        {"www.example.com", RuleChipType::DomainSuffix,
         {{"DOMAIN-KEYWORD", "example"}, {"DOMAIN", "www.example.com"}, {"DOMAIN-SUFFIX", "example.com"}}},
        {"  api.openai.com ", RuleChipType::DomainSuffix,
         {{"DOMAIN-KEYWORD", "api.openai"}, {"DOMAIN", "api.openai.com"}}},
        {"localhost", RuleChipType::DomainSuffix, {{"DOMAIN-KEYWORD", "localhost"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        WindowHarness h;
        views::testing::open_tab(h, two_sets(), PanelTabId::Traffic);
        h.set(h.state().rule_from_connection,
              std::optional<views::RuleCandidate>(views::RuleCandidate{
                  .raw_value = c.raw, .value = desktop::normalise_rule_value(c.raw, c.suggested),
                  .suggested = c.suggested, .selected = c.suggested}));
        for (const auto& [chip, value] : c.steps) {
            h.input(value_field(h), "typed");
            EXPECT_EQ(h.state().rule_from_connection.peek()->value, "typed");
            h.click(by_class_text(h, "z-chip", chip));
            EXPECT_EQ(h.state().rule_from_connection.peek()->value, value) << chip;
            // The state and the mounted field are checked separately: a chip has to change the
            // candidate and also replace the text the user sees.
            EXPECT_EQ(value_field(h)->dom_value.value_or(""), value);
            EXPECT_EQ(inside(h.by_class("z-chip-row"), "z-chip active")->text_content(), chip);
        }
    }
}

TEST(RuleFromConnectionModalTest, TheChosenRuleSetAndItsExitGoWithTheRule) {
    WindowHarness h;
    views::testing::open_tab(h, two_sets(), PanelTabId::Traffic);
    const views::RuleCandidate candidate{.raw_value = "example.com", .value = "example.com"};
    h.set(h.state().rule_from_connection, std::optional<views::RuleCandidate>(candidate));

    // The first set is chosen for the user; the list shows every set by its display name.
    EXPECT_EQ(h.view().rule_modal.rule_from_connection_ruleset.peek(), 3);
    const auto* select = h.root().find_first([](const uif::MountedNode& n) { return n.tag == uif::Tag::Select; });
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->dom_value.value_or(""), "3");
    // The two option texts run together: "AI", then "Rule set #8" in place of the blank name.
    EXPECT_EQ(select->text_content(), "AIRule set #8");

    // None of these is a whole number that fits: nothing, a leading letter, a trailing space, and
    // twenty nines, which is beyond 64 bits. "8 " matters most, as a parser that stops at the
    // first odd character would choose set 8. The earlier choice of 3 has to survive each one.
    for (const std::string bad : {"", "x8", "8 ", "99999999999999999999"}) {
        h.dispatch(select, uif::EventKind::Change, bad);
        EXPECT_EQ(h.view().rule_modal.rule_from_connection_ruleset.peek(), 3) << bad;
    }
    // The select node found earlier is used again here, after several events, so rendering has to
    // keep the mounted node rather than build a new one.
    h.dispatch(select, uif::EventKind::Change, "8");
    EXPECT_EQ(select->dom_value.value_or(""), "8");

    // A press inside the box stays there; blank values do nothing.
    h.dispatch(h.by_class("modal"), uif::EventKind::MousePress);
    h.input(value_field(h), "  ");
    h.click(by_class_text(h, "button primary", "添加"));
    // An assertion that stops the test, because the steps below type into the dialog and need it
    // still open.
    ASSERT_TRUE(h.state().rule_from_connection.peek().has_value());
    EXPECT_TRUE(h.recorded().tasks.empty());

    h.input(value_field(h), " example.com ");
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{"zev-ui-add-custom-rule"});
    // Confirming puts the trimmed text into the same add_rule_value cell the add-rule dialog uses,
    // and starts a task of the same name. The text is still there because this harness only
    // records the task; the store test sees the cell empty once the real task has finished.
    EXPECT_EQ(h.view().rule_modal.add_rule_value.peek(), "example.com");
    EXPECT_EQ(h.state().routes_status.peek(), "Adding custom rule...");
    EXPECT_EQ(h.state().rule_from_connection.peek(), std::nullopt);

    // A mouse press on the backdrop closes it.
    h.set(h.state().rule_from_connection, std::optional<views::RuleCandidate>(candidate));
    h.dispatch(h.by_id("rule-from-connection-modal"), uif::EventKind::MousePress);
    EXPECT_EQ(h.state().rule_from_connection.peek(), std::nullopt);
}

TEST(RuleFromConnectionModalTest, WithoutRuleSetsNothingCanBeAdded) {
    WindowHarness h;
    views::testing::open_tab(h, views::testing::model_with_profile(), PanelTabId::Traffic);
    // The value is not blank, so the lack of a rule set is the only thing left to stop the confirm
    // button.
    h.set(h.state().rule_from_connection,
          std::optional<views::RuleCandidate>(views::RuleCandidate{.raw_value = "a.com", .value = "a.com"}));
    const auto* select = h.root().find_first([](const uif::MountedNode& n) { return n.tag == uif::Tag::Select; });
    EXPECT_TRUE(select->children.empty());
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_TRUE(h.state().rule_from_connection.peek().has_value());
    EXPECT_TRUE(h.recorded().tasks.empty());
}

TEST(NewRulesetModalTest, CreateTrimsAndChoosesBetweenEmptyAndImported) {
    struct Case {
        std::string name, url;
        std::vector<std::string> tasks;
        std::string status;
    };
    // A blank name stops everything, even with an address given. With a name, the trimmed address
    // decides: "   " counts as empty and creates a blank set, while a real address starts the
    // import. The statuses are the ones shown while the task is under way.
    const std::vector<Case> cases = {
        {"   ", "https://rules.example/ai.list", {}, ""},
        {"  AI  ", "", {"zev-ui-add-ruleset"}, "新建规则集中…"},
        {"AI", "   ", {"zev-ui-add-ruleset"}, "新建规则集中…"},
        {" AI ", " https://rules.example/ai.list ", {"zev-ui-import-ruleset"}, "导入规则集中…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.url);
        WindowHarness h;
        views::testing::open_tab(h, two_sets(), PanelTabId::Routes);
        h.set(h.state().new_ruleset_open, true);
        EXPECT_EQ(h.text_of_class("modal-header"),
                  "新建规则集为分组指定名称,留空 URL 创建空白规则集,填写则导入远程规则");
        const auto* modal = h.by_id("new-ruleset-modal");
        std::vector<const uif::MountedNode*> inputs;
        // A std::function, because the lambda calls itself. It visits nodes in document order, so
        // inputs[0] is the name and inputs[1] the address.
        std::function<void(const uif::MountedNode&)> walk = [&](const uif::MountedNode& n) {
            if (n.tag == uif::Tag::Input) inputs.push_back(&n);
            for (const auto& child : n.children) walk(*child);
        };
        walk(*modal);
        ASSERT_EQ(inputs.size(), 2u);
        h.input(inputs[0], c.name);
        // This pointer was taken before the name was typed, so the address field has to stay the
        // same node through that render.
        h.input(inputs[1], c.url);
        h.click(by_class_text(h, "button primary", "创建"));
        EXPECT_EQ(h.recorded().tasks, c.tasks);
        EXPECT_EQ(h.state().routes_status.peek(), c.status);
        const bool started = !c.tasks.empty();
        // A start closes the dialog and empties both fields at once. A refused one leaves it open
        // with the text exactly as typed, spaces included, so the user can correct it.
        EXPECT_EQ(h.state().new_ruleset_open.peek(), !started);
        EXPECT_EQ(h.state().new_ruleset_name.peek(), started ? "" : c.name);
        EXPECT_EQ(h.state().new_ruleset_url.peek(), started ? "" : c.url);
    }

    // Cancel empties both fields.
    WindowHarness h;
    views::testing::open_tab(h, two_sets(), PanelTabId::Routes);
    h.set(h.state().new_ruleset_open, true);
    h.set(h.state().new_ruleset_name, std::string("AI"));
    // The click goes to the dialog's outer element, not to a button. Unlike the add-rule dialog,
    // which keeps its text when cancelled, this one forgets the name.
    h.click(h.by_id("new-ruleset-modal"));
    EXPECT_FALSE(h.state().new_ruleset_open.peek());
    EXPECT_EQ(h.state().new_ruleset_name.peek(), "");
}

}  // namespace

namespace {

TEST(RuleFromConnectionModalTest, AnAddressSuggestionIsStoredOnlyAfterADomainChipIsChosen) {
    WindowHarness h;
    views::testing::open_tab(h, two_sets(), PanelTabId::Traffic);
    h.set(h.state().rule_from_connection,
          std::optional<views::RuleCandidate>(views::RuleCandidate{.raw_value = "203.0.113.9",
                                                                   .value = "203.0.113.9/32",
                                                                   .suggested = RuleChipType::IpCidr,
                                                                   .selected = RuleChipType::IpCidr}));
    // IpCidr has no chip in the row, so a candidate that suggests it opens with none active.
    EXPECT_EQ(inside(h.by_class("z-chip-row"), "z-chip active"), nullptr);
    // The value is filled in and a set exists, so what holds the rule back is the selected type
    // alone.
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_TRUE(h.recorded().tasks.empty());
    ASSERT_TRUE(h.state().rule_from_connection.peek().has_value());

    h.click(by_class_text(h, "z-chip", "DOMAIN"));
    // The chip works from raw_value again, so the "/32" of the suggested value is gone.
    EXPECT_EQ(h.state().rule_from_connection.peek()->value, "203.0.113.9");
    h.click(by_class_text(h, "button primary", "添加"));
    EXPECT_EQ(h.recorded().tasks, std::vector<std::string>{"zev-ui-add-custom-rule"});
}

}  // namespace
