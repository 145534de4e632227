// The connections list: its order and filter over row fixtures, and its DOM and controls in
// the headless window.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/views/connections_list.hpp"
#include "panel_fixtures.hpp"
#include "window_harness.hpp"

namespace views = desktop::views;
namespace uif = desktop::ui_framework;
using desktop::ConnectionFilter;
using desktop::ConnectionRow;
using desktop::ConnectionStateClass;
using views::ConnectionSortMode;
using views::testing::WindowHarness;
using views::testing::open_row;

namespace {

using views::testing::kNow;

// Reduces rows to their targets, so a failed order check prints a short list of names.
std::vector<std::string> targets(const std::vector<ConnectionRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.target);
    return out;
}

// `n` rows whose keys take only three values, so most rows tie with others.
std::vector<ConnectionRow> tied_rows(int n) {
    // Creation times and byte totals both follow i % 3, and lifecycle follows i % 2. Recent
    // activity therefore sees six different pairs, which still leaves ties among 20 rows.
    std::vector<ConnectionRow> rows;
    for (int i = 0; i < n; ++i) {
        ConnectionRow row = open_row(i + 1, "r" + std::to_string(i), kNow - 1000 * (i % 3));
        row.lifecycle = i % 2 == 0 ? 1 : 2;
        row.tx_bytes = static_cast<std::uint64_t>(i % 3);
        row.rx_bytes = 0;
        rows.push_back(row);
    }
    return rows;
}

// Checks each sort mode against an order computed in the test itself, on rows with many ties, so
// that an unstable sort is caught.
TEST(ConnectionOrderTest, EveryModeIsAStableDescendingSort) {
    // The expected order is built independently: by key, ties by model position.
    struct Mode {
        ConnectionSortMode mode;
        // The key is a pair because recent activity compares two fields. The other modes set the
        // second part to 0, which leaves their ties to position.
        std::function<std::pair<std::uint64_t, std::uint64_t>(const ConnectionRow&)> key;
    };
    const std::vector<Mode> modes = {
        {ConnectionSortMode::RecentActivity, [](const ConnectionRow& r) { return std::pair<std::uint64_t, std::uint64_t>(r.lifecycle, r.created_at_ms); }},
        {ConnectionSortMode::Traffic, [](const ConnectionRow& r) { return std::pair<std::uint64_t, std::uint64_t>(r.tx_bytes + r.rx_bytes, 0); }},
        {ConnectionSortMode::CreatedAt, [](const ConnectionRow& r) { return std::pair<std::uint64_t, std::uint64_t>(r.created_at_ms, 0); }},
        {ConnectionSortMode::Duration, [](const ConnectionRow& r) { return std::pair<std::uint64_t, std::uint64_t>(kNow - r.created_at_ms, 0); }},
    };
    // 20 and 21 rows: both sides of the size where a sort changes its inner method.
    for (int n : {20, 21}) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::to_string(n) + " rows, mode " + std::string(views::sort_mode_label(m.mode)));
            auto rows = tied_rows(n);
            std::vector<std::size_t> positions(rows.size());
            for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
            // Sorts positions instead of rows. Falling back to a < b leaves no two elements equal,
            // so the plain std::sort here has exactly one possible result.
            std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
                const auto ka = m.key(rows[a]);
                const auto kb = m.key(rows[b]);
                return ka != kb ? ka > kb : a < b;
            });
            std::vector<std::string> expected;
            for (std::size_t i : positions) expected.push_back(rows[i].target);
            views::sort_connections(rows, m.mode, kNow);
            EXPECT_EQ(targets(rows), expected);
        }
    }
}

// Fixes two rules that the tied rows above do not reach: lifecycle outranks creation time, and an
// age cannot go below zero.
TEST(ConnectionOrderTest, EdgesOfRecentActivityAndDuration) {
    // A closed connection comes before an open one created later.
    std::vector<ConnectionRow> rows = {open_row(1, "open-new", kNow - 10), open_row(2, "closed-old", kNow - 5000)};
    rows[1].lifecycle = 2;
    views::sort_connections(rows, ConnectionSortMode::RecentActivity, kNow);
    EXPECT_EQ(targets(rows), (std::vector<std::string>{"closed-old", "open-new"}));

    // Rows created after the clock reading all have age 0: they tie and keep model order,
    // after every row with an age.
    rows = {open_row(1, "future-a", kNow + 9000), open_row(2, "past", kNow - 1),
            open_row(3, "future-b", kNow + 1), open_row(4, "oldest", kNow - 50'000)};
    // The ages are 0, 1, 0 and 50'000 ms. If the unsigned subtraction were allowed to wrap, the
    // two future rows would get huge ages and come first instead of last.
    views::sort_connections(rows, ConnectionSortMode::Duration, kNow);
    EXPECT_EQ(targets(rows), (std::vector<std::string>{"oldest", "past", "future-a", "future-b"}));
}

// The kept order is a shortcut and must not show in the result. Each case is a sequence of
// refreshes chosen so that reusing the previous order blindly would be wrong, or, in the first
// one, right.
TEST(ConnectionOrderTest, AKeptOrderIsUsedOnlyWhereAFullSortGivesTheSame) {
    // Refreshes in a row share one kept order; each result must equal a sort without it.
    // A row is "target:lifecycle:created offset:bytes".
    struct Refresh {
        std::vector<std::string> rows;
        ConnectionSortMode mode = ConnectionSortMode::RecentActivity;
        // The clock is part of a refresh because Duration depends on it: the same rows can change
        // order with no change in the rows themselves.
        std::uint64_t now = kNow;
    };
    struct Case {
        std::string name;
        std::vector<Refresh> refreshes;
    };
    using M = ConnectionSortMode;
    // A larger offset means an older row. In "a key overtook another", a starts 9 ms old against 5
    // for b, so the order is b, a; then a is 1 ms old and the order must become a, b. In "a later
    // clock" the ages go from 3, 0, 0 to 8, 1, 5, so b has to pass f.
    const std::vector<Case> cases = {
        {"unchanged", {{{"a:1:3:0", "b:2:1:0", "c:1:2:0"}}, {{"a:1:3:0", "b:2:1:0", "c:1:2:0"}}}},
        {"rows that tie swapped places", {{{"a:1:5:0", "b:1:5:0", "c:2:1:0"}}, {{"b:1:5:0", "a:1:5:0", "c:2:1:0"}}}},
        // Kept: c before a and b. c now ties with them and must follow them by place.
        {"a row fell into a tie", {{{"a:1:5:0", "b:1:5:0", "c:1:1:0"}}, {{"a:1:5:0", "b:1:5:0", "c:1:5:0"}}}},
        {"a key overtook another", {{{"a:1:9:0", "b:1:5:0"}}, {{"a:1:1:0", "b:1:5:0"}}}},
        {"the last-compared key changed", {{{"a:1:1:0", "b:1:2:0"}}, {{"a:1:1:0", "b:1:0:0"}}}},
        {"a row more, then one fewer",
         {{{"a:1:3:0", "b:1:2:0"}}, {{"a:1:3:0", "b:1:2:0", "c:1:9:0"}}, {{"a:1:3:0", "c:1:9:0"}}}},
        {"another mode", {{{"a:1:1:5", "b:1:2:9"}}, {{"a:1:1:5", "b:1:2:9"}, M::Traffic}, {{"a:1:1:5", "b:1:2:9"}, M::Duration}}},
        // At the first reading f (created later) and b tie at age 0; at the second b is older.
        {"a later clock",
         {{{"a:1:3:0", "f:1:-4:0", "b:1:0:0"}, M::Duration}, {{"a:1:3:0", "f:1:-4:0", "b:1:0:0"}, M::Duration, kNow + 5}}},
    };
    // Builds rows from the short specs. Ids follow the place in the list, so a target that moves
    // gets another id, and matching by id would not find the same row again.
    const auto make = [](const std::vector<std::string>& specs) {
        std::vector<ConnectionRow> rows;
        for (const auto& spec : specs) {
            std::vector<std::string> parts;
            // Splits at colons. For the last part find gives npos, so substr runs to the end of
            // the spec, and the loop stops after that part has been added.
            for (std::size_t at = 0;;) {
                const auto colon = spec.find(':', at);
                parts.push_back(spec.substr(at, colon - at));
                if (colon == std::string::npos) break;
                at = colon + 1;
            }
            // The arithmetic is signed so that a negative offset works: "f:1:-4:0" is created 4 ms
            // after kNow. Rows are dated from kNow even when the refresh uses a later clock.
            ConnectionRow row = open_row(rows.size() + 1, parts[0],
                                         static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - std::stoll(parts[2])));
            row.lifecycle = static_cast<std::uint8_t>(std::stoi(parts[1]));
            row.tx_bytes = std::stoull(parts[3]);
            row.rx_bytes = 0;
            rows.push_back(row);
        }
        return rows;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives across the refreshes of one case and starts empty for the next, so the first
        // refresh checks the sort with nothing kept.
        views::ConnectionOrder kept;
        for (std::size_t i = 0; i < c.refreshes.size(); ++i) {
            SCOPED_TRACE("refresh " + std::to_string(i));
            const Refresh& r = c.refreshes[i];
            // Both sides are built afresh from the specs because sorting works in place; got must
            // start in model order, not in the order just computed.
            auto expected = make(r.rows);
            views::sort_connections(expected, r.mode, r.now);
            auto got = make(r.rows);
            views::sort_connections(got, r.mode, r.now, &kept);
            EXPECT_EQ(targets(got), targets(expected));
        }
    }

    // A kept order that names a row twice or one that is not there is not used.
    for (const std::vector<std::size_t>& places : {std::vector<std::size_t>{0, 0}, std::vector<std::size_t>{1, 2}}) {
        // {0, 0} repeats a row and {1, 2} points past the two rows. Both rows tie, so the right
        // answer is model order. Following the first list would lose b, and following the second
        // would read outside the vector.
        views::ConnectionOrder kept{places};
        auto rows = make({"a:1:1:0", "b:1:1:0"});
        views::sort_connections(rows, ConnectionSortMode::RecentActivity, kNow, &kept);
        EXPECT_EQ(targets(rows), (std::vector<std::string>{"a", "b"}));
    }
}

// Keys must be unique within a render even when connection ids repeat. The first use of an id
// gives the bare number, and later uses add "#" and a count.
TEST(ConnectionKeysTest, ARepeatedIdGetsACountedKeyAcrossAThousandRows) {
    // Enough ids that the table grows several times while repeats are counted.
    views::ConnectionKeys keys;
    std::vector<std::string> got;
    for (std::uint64_t id = 0; id < 1000; ++id) {
        got.push_back(keys.next(id));
        // Adds an extra 7 after ids 0, 250, 500 and 750. The first of them comes before row 7 has
        // had its turn, so that row gets the counted key at index 8.
        if (id % 250 == 0) got.push_back(keys.next(7));
    }
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], "7");  // before row 7 itself
    EXPECT_EQ(got[8], "7#1");
    // Id 7 has been asked for five times by now, four extras and the row itself, which used "7"
    // and "7#1" to "7#4".
    EXPECT_EQ(keys.next(7), "7#5");
    EXPECT_EQ(keys.next(999), "999#1");
    EXPECT_EQ(keys.next(1000), "1000");
    // Sorting puts equal keys side by side, so one adjacent_find covers all 1004 keys.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

// Checks how the filter's groups combine, and which choices the rows offer for it.
TEST(ConnectionFilterTest, GroupsCombineAndStaleValuesStaySelected) {
    auto row = [](std::uint64_t id, std::string rule, std::string exit, ConnectionStateClass state) {
        ConnectionRow r = open_row(id, "t" + std::to_string(id), kNow - 60'000);
        r.rule_label = std::move(rule);
        r.exit_label = std::move(exit);
        // Shapes a row so that it falls into the wanted class. Stalled needs a send after the last
        // receipt that is at least 5 s old. Closed and Failed share lifecycle 2 and differ in
        // traffic: no bytes in either direction means failed.
        switch (state) {
            case ConnectionStateClass::Active: break;
            case ConnectionStateClass::Stalled: r.last_tx_at_ms = kNow - 5000; r.last_rx_at_ms = kNow - 9000; break;
            case ConnectionStateClass::Closed: r.lifecycle = 2; break;
            case ConnectionStateClass::Failed: r.lifecycle = 2; r.tx_bytes = r.rx_bytes = 0; break;
        }
        return r;
    };
    const std::vector<ConnectionRow> rows = {
        row(1, "Proxy", "hk", ConnectionStateClass::Active),  row(2, "Direct", "DIRECT", ConnectionStateClass::Failed),
        row(3, "", "hk", ConnectionStateClass::Stalled),      row(4, "Proxy", "", ConnectionStateClass::Closed),
        row(5, "Proxy", "jp", ConnectionStateClass::Active),
    };
    struct Case {
        std::string name;
        ConnectionFilter filter;
        std::vector<std::string> shown;
    };
    // Values within a group are alternatives, while the groups must all match, and an empty group
    // lets everything through. For "active and exit hk", rows 1 and 5 are active, but row 5 leaves
    // by jp, so t1 remains. "Gone" is on no row: it matches nothing, yet it still counts as a
    // selection.
    const std::vector<Case> cases = {
        {"nothing selected", {}, {"t1", "t2", "t3", "t4", "t5"}},
        {"active or failed", {.states = {ConnectionStateClass::Active, ConnectionStateClass::Failed}}, {"t1", "t2", "t5"}},
        {"active and exit hk", {.states = {ConnectionStateClass::Active}, .exits = {"hk"}}, {"t1"}},
        {"a rule hides rows without one", {.rules = {"Proxy"}}, {"t1", "t4", "t5"}},
        {"an exit hides rows without one", {.exits = {"hk", "jp"}}, {"t1", "t3", "t5"}},
        {"a stale rule alone hides everything", {.rules = {"Gone"}}, {}},
        {"a stale rule beside a live one", {.rules = {"Gone", "Direct"}}, {"t2"}},
        {"stalled", {.states = {ConnectionStateClass::Stalled}}, {"t3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targets(views::filter_connections(rows, c.filter, kNow)), c.shown) << c.name;
    }
    // Choices are listed in order of first appearance, once each, with empty labels left out: the
    // exits hk, DIRECT, hk, "" and jp give three entries.
    const auto choices = views::filter_choices(rows);
    EXPECT_EQ(choices.rules, (std::vector<std::string>{"Proxy", "Direct"}));
    EXPECT_EQ(choices.exits, (std::vector<std::string>{"hk", "DIRECT", "jp"}));
}

class ConnectionsListTest : public ::testing::Test {
protected:
    // Sets the clock before the first render and opens the panel. No tab is chosen, so these tests
    // rely on the list being on the one shown at the start.
    void SetUp() override {
        h.now_ms() = kNow;
        h.set_model(views::testing::model_with_profile());
        h.set(h.state().panel_open, true);
    }
    // Replaces the whole diagnostics value, as a refresh does, so a later call stands for the next
    // refresh and not for added rows.
    void show(std::vector<ConnectionRow> rows, bool with_traffic = true) {
        h.set(h.state().diagnostics, views::testing::diagnostics_with(std::move(rows), with_traffic));
    }
    // Matches the full text, so "筛选" no longer finds the button once it reads "筛选 · 2". Gives null
    // when there is no such button, which one test uses to show that a chip is absent.
    const uif::MountedNode* button_with_text(std::string_view text) {
        return h.root().find_first([&](const uif::MountedNode& n) {
            return n.tag == uif::Tag::Button && n.text_content() == text;
        });
    }
    // The text includes nested nodes, so a stalled row's title ends with its badge text.
    std::vector<std::string> row_titles() {
        std::vector<std::string> out;
        for (const auto* n : h.all_of_class("z-row-title")) out.push_back(n->text_content());
        return out;
    }
    WindowHarness h;
};

// With no rows there are no rules or exits to offer, but the state chips are fixed and stay.
TEST_F(ConnectionsListTest, NoRowsShowsTheEmptyStateAndOnlyStateChips) {
    show({}, /*with_traffic=*/false);
    EXPECT_EQ(h.by_class("z-traffic-summary"), nullptr);
    EXPECT_EQ(h.text_of_class("z-toolbar-count"), "0 条连接");
    EXPECT_EQ(h.text_of_class("z-empty"), "暂无连接");
    // This is the text of all the toolbar buttons run together, in their order on the page.
    EXPECT_EQ(h.text_of_class("z-toolbar-actions"), "筛选最近活动 ▾刷新");
    h.click(button_with_text("筛选"));
    const auto sections = h.all_of_class("z-popover-section");
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0]->text_content(), "状态活跃卡住已关闭失败");
}

// Uses four rows placed on either side of two limits, stalled or not and closed or failed, and
// reads the result back from the DOM.
TEST_F(ConnectionsListTest, RowsShowTheirStateTrafficAndTexts) {
    ConnectionRow green = open_row(1, "a.example", kNow - 60'000);
    green.last_tx_at_ms = kNow - 4999;  // not yet stalled
    green.last_rx_at_ms = kNow - 6000;
    // Copied from green, so both were created at the same moment and tie in the sort; the model's
    // order keeps green ahead. The send time below is 1 ms earlier, exactly at the 5000 ms limit,
    // which is enough to make the row stalled.
    ConnectionRow orange = green;
    orange.connection_id = 2;
    orange.target = "<b>stuck</b>";
    orange.last_tx_at_ms = kNow - 5000;
    ConnectionRow gray = open_row(3, "c.example", kNow - 120'000);
    gray.lifecycle = 2;
    gray.tx_bytes = 0;
    // One received byte is what separates the closed gray row from its copy, the failed red one,
    // where both counters are 0.
    gray.rx_bytes = 1;
    ConnectionRow red = gray;
    red.connection_id = 4;
    red.target = "d.example";
    red.rx_bytes = 0;
    show({green, orange, gray, red});

    // The totals come from the diagnostics fixture and are not added up from the rows: four rows
    // could not give an active count of 7.
    EXPECT_EQ(h.text_of_class("z-traffic-summary"), "↑ 总上行1.5 KB↓ 总下行3.00 MB活跃7");
    EXPECT_EQ(h.text_of_class("z-toolbar-count"), "4 条连接");
    // Recent activity: the closed rows first, each group newest first.
    std::vector<std::string> dots;
    for (const auto* row : h.all_of_class("z-row z-row-button")) {
        // The state dot is the first child of the row button; its class carries the colour.
        dots.emplace_back(row->children[0]->attr(uif::Attr::Class).value_or(""));
    }
    EXPECT_EQ(row_titles(), (std::vector<std::string>{"c.example", "d.example", "a.example", "<b>stuck</b>卡住"}));
    EXPECT_EQ(dots, (std::vector<std::string>{"z-dot gray", "z-dot red", "z-dot green", "z-dot orange"}));
    EXPECT_EQ(h.all_of_class("z-badge-stalled").size(), 1u);
    // The helper reads the first match, which after sorting is the gray row, hence its single byte
    // and its age of 120 s as "2m ago".
    EXPECT_EQ(h.text_of_class("z-row-sub"), "Proxy · hk-01 · 1 B");
    EXPECT_EQ(h.text_of_class("z-row-time"), "2m ago");
    // Outside text stays text.
    const std::string html = h.root().html_document();
    EXPECT_NE(html.find("&lt;b&gt;stuck&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
}

// Walks through the ways a popover can close: opening the other one, choosing a mode, clicking the
// backdrop and pressing its own button again.
TEST_F(ConnectionsListTest, PopoversToggleExcludeEachOtherAndCloseByBackdropOrChoice) {
    show({open_row(1, "a", kNow - 1000)});
    const auto& s = h.state();
    h.click(button_with_text("筛选"));
    EXPECT_TRUE(s.filter_popover_open.peek());
    // The sort button can be found because its label is the current mode; opening its popover must
    // clear the filter's flag as well as set its own.
    h.click(button_with_text("最近活动 ▾"));
    EXPECT_FALSE(s.filter_popover_open.peek());
    EXPECT_TRUE(s.sort_popover_open.peek());
    EXPECT_EQ(h.text_of_class("z-popover z-popover-narrow"), "排序方式最近活动·流量大小创建时间持续时长");
    // A click on the box's title stays inside it.
    h.click(h.by_class("z-popover-title pad"));
    EXPECT_TRUE(s.sort_popover_open.peek());
    // Choosing a mode does three things at once: it stores the mode, closes the popover and
    // relabels the toolbar button, which the next steps look up by the new text.
    h.click(button_with_text("创建时间"));
    EXPECT_EQ(s.connection_sort_mode.peek(), ConnectionSortMode::CreatedAt);
    EXPECT_FALSE(s.sort_popover_open.peek());
    EXPECT_EQ(h.text_of_class("z-toolbar-btn ghost"), "创建时间 ▾");
    // Reopened, the current mode is marked.
    h.click(button_with_text("创建时间 ▾"));
    // The dot after the name marks the current mode. It sat on "最近活动" when the popover was first
    // opened and has moved with the choice.
    EXPECT_EQ(h.text_of_class("z-popover-row active"), "创建时间·");
    h.click(h.by_class("z-popover-backdrop"));
    EXPECT_FALSE(s.sort_popover_open.peek());
    // The toolbar button closes its own popover too.
    h.click(button_with_text("筛选"));
    h.click(button_with_text("筛选"));
    EXPECT_FALSE(s.filter_popover_open.peek());
    h.click(button_with_text("刷新"));
    // The recorded count is exactly 1, so none of the earlier popover clicks asked for a refresh.
    EXPECT_EQ(h.recorded().refreshes, 1);
}

// Unlike the sort popover, the filter stays open while chips are clicked, so that several values
// can be combined.
TEST_F(ConnectionsListTest, ChipsToggleFilterValuesAndResetClearsThemWhileThePopoverStaysOpen) {
    ConnectionRow direct = open_row(2, "b", kNow - 2000);
    direct.rule_label = "Direct";
    direct.exit_label = "DIRECT";
    show({open_row(1, "a", kNow - 1000), direct});
    const auto& s = h.state();
    h.click(button_with_text("筛选"));
    h.click(button_with_text("Direct"));
    h.click(button_with_text("活跃"));
    EXPECT_TRUE(s.filter_popover_open.peek());
    EXPECT_EQ(row_titles(), (std::vector<std::string>{"b"}));
    // The number counts selected values over all groups, here one rule and one state, not the rows
    // that remain.
    EXPECT_EQ(h.text_of_class("z-toolbar-btn primary"), "筛选 · 2");
    EXPECT_EQ(button_with_text("Direct")->attr(uif::Attr::Class), "z-chip active");
    h.click(button_with_text("Direct"));
    EXPECT_EQ(button_with_text("Direct")->attr(uif::Attr::Class), "z-chip");
    EXPECT_EQ(row_titles(), (std::vector<std::string>{"a", "b"}));

    // A stale exit still counts and hides every row, and shows as active once it is listed.
    s.connection_filter.modify([](ConnectionFilter& f) { f.exits.insert("sg"); });
    // The cell was changed directly and not through the harness's set or click, so the pending
    // render has to be run before the DOM is read.
    h.settle();
    // The count is 2 again: "Direct" was taken off, "活跃" is still selected, and the unlisted "sg"
    // makes the second.
    EXPECT_EQ(h.text_of_class("z-toolbar-btn primary"), "筛选 · 2");
    EXPECT_EQ(button_with_text("sg"), nullptr);
    EXPECT_EQ(h.text_of_class("z-empty"), "暂无连接");
    ConnectionRow sg = open_row(3, "c", kNow - 500);
    sg.exit_label = "sg";
    show({open_row(1, "a", kNow - 1000), direct, sg});
    // The chip appears already active because the selection was kept while no row had that exit.
    // Of the three active rows, just c leaves by it.
    EXPECT_EQ(button_with_text("sg")->attr(uif::Attr::Class), "z-chip active");
    EXPECT_EQ(row_titles(), (std::vector<std::string>{"c"}));

    h.click(button_with_text("重置"));
    // Reset empties the whole filter, including values that had no chip at the time they were
    // added.
    EXPECT_EQ(s.connection_filter.peek(), ConnectionFilter{});
    EXPECT_TRUE(s.filter_popover_open.peek());
    EXPECT_EQ(h.text_of_class("z-toolbar-btn"), "筛选");
}

// The detail page works on a copy of the row taken at the click, so later refreshes must not alter
// what the user is reading.
TEST_F(ConnectionsListTest, ARowOpensTheDetailOfWhatWasShownUntilBack) {
    ConnectionRow row = open_row(9, "api.example:443", kNow - 3000);
    row.target_domain = "api.example";
    show({row});
    h.click(h.by_class("z-row z-row-button"));
    ASSERT_TRUE(h.state().selected_connection.peek());
    // Compares the whole row, not just the fields the list displays, since the detail page needs
    // the others too.
    EXPECT_EQ(*h.state().selected_connection.peek(), row);
    EXPECT_EQ(h.text_of_class("z-detail-title"), "api.example");

    // A refresh after the click changes neither the selection nor the page.
    ConnectionRow later = row;
    later.tx_bytes = 999'999;
    later.target_domain = "changed.example";
    // Same connection id, other values: if the page looked its row up again by id, the title would
    // now change.
    show({later});
    EXPECT_EQ(h.text_of_class("z-detail-title"), "api.example");
    // Another tab and back: the same detail.
    h.set(h.state().panel_tab, desktop::ui::PanelTabId::Logs);
    // Switching tabs leaves the selection in the shared state, so the detail is rebuilt from it on
    // return.
    h.set(h.state().panel_tab, desktop::ui::PanelTabId::Traffic);
    EXPECT_EQ(h.text_of_class("z-detail-title"), "api.example");

    h.click(h.by_class("z-back"));
    EXPECT_FALSE(h.state().selected_connection.peek());
    EXPECT_EQ(h.by_class("z-detail"), nullptr);
    // The list is back on the latest refresh, whose target is unchanged; the new domain and byte
    // count do not affect the title.
    EXPECT_EQ(row_titles(), (std::vector<std::string>{"api.example:443"}));
}

// Bounds what a refresh sends to the window: nothing for equal rows, and a single patch without
// new nodes for one changed row.
TEST_F(ConnectionsListTest, AnUnchangedRefreshSendsNoPatchAndAChangedRowOnlyItsText) {
    std::vector<ConnectionRow> rows;
    for (std::uint64_t i = 0; i < 50; ++i) rows.push_back(open_row(i + 1, "host" + std::to_string(i), kNow - i * 1000));
    show(rows);
    // Counts are compared with this starting value because the first render has already sent
    // patches of its own.
    const std::size_t patches = h.patches().size();
    show(rows);
    EXPECT_EQ(h.patches().size(), patches);
    rows[7].tx_bytes = 4096;
    show(rows);
    ASSERT_EQ(h.patches().size(), patches + 1);
    // The row shows the sum of both directions, so the fixture's received bytes bring the 4096
    // sent up to "4.2 KB".
    EXPECT_NE(h.patches().back().find("4.2 KB"), std::string::npos) << h.patches().back();
    EXPECT_EQ(h.patches().back().find("\"create\""), std::string::npos) << h.patches().back();
}

// Checks, field by field, that a change reaches the DOM just when the row displays it, that the
// patch stays within that row, and that a click still opens the newest values.
TEST_F(ConnectionsListTest, ARowIsRenderedAgainOnlyWhenWhatItShowsChanged) {
    // No row is stalled (none sent after its last receipt) until a case makes one so.
    std::vector<ConnectionRow> rows;
    for (std::uint64_t i = 0; i < 8; ++i) {
        // The ages run from 10 to 17 s in whole seconds. The row changed below is 15 s old, so
        // moving its creation back by 400 ms still shows 15 s.
        rows.push_back(open_row(i + 1, "host" + std::to_string(i), kNow - (i + 10) * 1000));
    }
    struct Case {
        std::string name;
        std::function<void(ConnectionRow&)> change;
        std::string shown;  // a text the row's patch carries; empty: no patch at all
    };
    const std::vector<Case> cases = {
        {"a field the row does not show", [](ConnectionRow& r) { r.tx_bps = 12'345; r.last_activity_at_ms = kNow; }, ""},
        {"bytes", [](ConnectionRow& r) { r.rx_bytes = 4096 - r.tx_bytes; }, "4.0 KB"},
        {"its creation time, within the second its age shows", [](ConnectionRow& r) { r.created_at_ms -= 400; }, ""},
        {"target", [](ConnectionRow& r) { r.target = "moved.example"; }, "moved.example"},
        {"rule and exit", [](ConnectionRow& r) { r.rule_label = "Direct"; r.exit_label = "DIRECT"; }, "DIRECT"},
        {"stalled", [](ConnectionRow& r) { r.last_tx_at_ms = kNow - 6000; r.last_rx_at_ms = kNow - 7000; }, "z-dot orange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(rows);
        // A reference into rows, so the change is part of the next show(rows). That call takes the
        // vector by value, which keeps the reference valid.
        ConnectionRow& changed = rows[5];
        // Looked up afresh for each case, since opening the detail and going back mounts the list
        // again. The ids are unique here, so the key is the plain number without a count.
        const uif::MountedNode* row = h.root().find_first(
            [&](const uif::MountedNode& n) { return n.key == std::to_string(changed.connection_id); });
        ASSERT_NE(row, nullptr);
        // The ids of the row's subtree: every operation of its patch falls inside it, or on
        // a node the patch creates.
        std::vector<uif::NodeId> inside;
        // Walks the subtree with an explicit stack. The order of visits does not matter, as the
        // ids are just searched later.
        std::vector<const uif::MountedNode*> stack{row};
        while (!stack.empty()) {
            const auto* n = stack.back();
            stack.pop_back();
            inside.push_back(n->id);
            for (const auto& child : n->children) stack.push_back(child.get());
        }
        const std::size_t patches = h.patches().size();
        // Saved so that the row can be put back at the end; each case then starts from the same
        // rows and shows the effect of one change.
        const ConnectionRow before = changed;
        c.change(changed);
        show(rows);
        if (c.shown.empty()) {
            EXPECT_EQ(h.patches().size(), patches);
        } else {
            // Exactly one patch is expected; the assertion also protects the call to back() below.
            ASSERT_EQ(h.patches().size(), patches + 1);
            const std::string& patch = h.patches().back();
            EXPECT_NE(patch.find(c.shown), std::string::npos) << patch;
            const auto ops = nlohmann::json::parse(patch);
            for (const auto& op : ops) {
                // New node ids are gathered in a pass of their own, because the check that follows
                // must also accept them as parents or targets, wherever they stand in the patch.
                if (op["op"] == "create" || op["op"] == "text") inside.push_back(op["id"].get<uif::NodeId>());
            }
            const auto ours = [&](const nlohmann::json& id) {
                return std::find(inside.begin(), inside.end(), id.get<uif::NodeId>()) != inside.end();
            };
            for (const auto& op : ops) {
                // An operation without a parent is judged by its id alone. One that names a parent
                // must have both inside the row, so inserting into or moving under another row
                // fails.
                EXPECT_TRUE(ours(op["id"]) && (!op.contains("parent") || ours(op["parent"]))) << op.dump();
            }
            // Comparing the pointer as well as the id shows that the node was kept and not
            // replaced by an equal one.
            EXPECT_EQ(h.root().find(row->id), row);  // the row stays mounted, only updated
        }
        // Clicked, the row opens the latest refresh's values, shown or not.
        h.click(h.root().find(row->id));
        ASSERT_TRUE(h.state().selected_connection.peek());
        // This matters most for the cases without a patch: the row was not rendered again, yet its
        // click must deliver the new values and not those of its last render.
        EXPECT_EQ(*h.state().selected_connection.peek(), changed);
        h.click(h.by_class("z-back"));
        changed = before;
    }
}

// Each render shows the ages at its own clock, whatever caused it: a refresh of the same rows
// or the model written again, as every poll does. It sends only the ages whose text changed,
// one text each, and leaves the other rows alone.
TEST_F(ConnectionsListTest, AgesMoveOnWithTheRenderClockAndOnlyChangedOnesAreSent) {
    // Ages at the first render: 31 s, 59.5 s, 90 s, 59 min 59.5 s and 2 days, newest first.
    std::vector<ConnectionRow> rows;
    // Two of the ages lie half a second below a limit, 59.5 s and 59 min 59.5 s, so that one more
    // second moves them to the next unit.
    for (const std::uint64_t age : {31'000ull, 59'500ull, 90'000ull, 3'599'500ull, 2 * 86'400'000ull}) {
        rows.push_back(open_row(rows.size() + 1, "host" + std::to_string(rows.size()), kNow - age));
    }
    // Reads the ages in page order, which is also the order of rows, because they are built newest
    // first.
    const auto ages = [&] {
        std::vector<std::string> out;
        for (const auto* n : h.all_of_class("z-row-time")) out.push_back(n->text_content());
        return out;
    };
    show(rows);
    ASSERT_EQ(ages(), (std::vector<std::string>{"31s ago", "59s ago", "1m ago", "59m ago", "2d ago"}));

    struct Step {
        const char* what;
        std::uint64_t at;
        std::function<void()> render;
        std::vector<std::string> ages;
    };
    const auto refresh = [&] { show(rows); };
    // Writes an equal model and leaves the diagnostics alone, to show that the ages do not depend
    // on new rows arriving.
    const auto model_again = [&] { h.set_model(views::testing::model_with_profile()); };
    const std::vector<Step> steps = {
        {"0.4 s on: no text changed", kNow + 400, refresh, {"31s ago", "59s ago", "1m ago", "59m ago", "2d ago"}},
        {"1 s on, refreshed", kNow + 1000, refresh, {"32s ago", "1m ago", "1m ago", "1h ago", "2d ago"}},
        {"61 s on, the model written again", kNow + 61'000, model_again,
         {"1m ago", "2m ago", "2m ago", "1h ago", "2d ago"}},
    };
    std::vector<std::string> before = ages();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t patches = h.patches().size();
        // The clock has to move before the render, which reads it once; moving it alone is not
        // expected to change the page.
        h.now_ms() = step.at;
        step.render();
        EXPECT_EQ(ages(), step.ages);
        std::vector<std::string> changed;
        // Works out the expected patch from the texts themselves. At 1 s on, the ages are 32 s,
        // 60.5 s, 91 s, 3600.5 s and 2 days, so three texts change: "32s ago", "1m ago" and "1h
        // ago". The 91 s row still reads "1m ago" and must not be sent.
        for (std::size_t i = 0; i < step.ages.size(); ++i) {
            if (step.ages[i] != before[i]) changed.push_back(step.ages[i]);
        }
        before = step.ages;
        if (changed.empty()) {
            EXPECT_EQ(h.patches().size(), patches);
            continue;
        }
        ASSERT_EQ(h.patches().size(), patches + 1);
        std::vector<std::string> sent;
        for (const auto& op : nlohmann::json::parse(h.patches().back())) {
            // Any other operation would mean that a row was rebuilt instead of having its one text
            // replaced.
            EXPECT_EQ(op["op"], "set_text") << op.dump();
            sent.push_back(op.value("text", ""));
        }
        // The order of operations within a patch is left open, so both lists are sorted. Repeats
        // are kept: in the last step "2m ago" must be sent twice, once for each row that reached
        // it.
        std::sort(sent.begin(), sent.end());
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(sent, changed);
    }
}

}  // namespace
