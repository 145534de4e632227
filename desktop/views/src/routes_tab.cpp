/*
 * Draws the routing tab and the exit picker from the current UiModel. Small lookup helpers turn
 * ids into names, selections and latency texts, and the node builders combine them into one group
 * per visible rule set. Which group is expanded, which picker is open and which dialog is
 * requested live in WindowState cells, so a click either writes a cell or starts a task that
 * reports through routes_status. Handlers copy ids and cells and keep no reference to the model,
 * since they run after the render that created them.
 */
#include "desktop/views/routes_tab.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/white_space.hpp"
#include "desktop/tasks/configuration_tasks.hpp"

namespace desktop::views {

namespace uif = ui_framework;
using ui::RulesetId;

// A blank name falls back to the id: set 7 named with two spaces is shown as "Rule set #7".
// Otherwise the trimmed name is returned.
std::string ruleset_display_name(const vpn_config::RulesetRecord& set) {
    const std::string_view name = common::trim_white_space(set.name);
    return name.empty() ? fmt::format("Rule set #{}", set.id) : std::string(name);
}

// The fallback covers an id that is not in the model, for example when a set disappears while a
// dialog for it is still open.
std::string ruleset_display_name(const UiModel& model, std::int64_t id, std::string_view fallback) {
    const auto set = std::ranges::find(model.rulesets, id, &vpn_config::RulesetRecord::id);
    return set == model.rulesets.end() ? std::string(fallback) : ruleset_display_name(*set);
}

// The prefixes are tested before the substring, so "geosite-domain" yields "geosite" while
// "My-Domain-List" yields "domain". The results are views of string literals and outlive the local
// lowercase copy.
std::string_view ruleset_kind_tag(std::string_view name) {
    std::string lower(name);
    // Lowers ASCII letters only and without the locale, so the bytes of multibyte UTF-8 names pass
    // through unchanged. Taking unsigned char keeps bytes above 127 from turning negative in the
    // comparison.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (lower.starts_with("geoip")) return "geoip";
    if (lower.starts_with("geosite")) return "geosite";
    if (lower.find("domain") != std::string::npos) return "domain";
    return {};
}

// A set is hidden only if it has nothing to show: a blank name, no subscription URL or a blank
// one, no counted rules and no selected exit. Any one of these is enough to list it.
bool ruleset_visible(const UiModel& model, const vpn_config::RulesetRecord& set) {
    return !common::trim_white_space(set.name).empty() ||
           (set.rule_subscribe_url && !common::trim_white_space(*set.rule_subscribe_url).empty()) ||
           set.rule_count > 0 || selected_proxy_id(model, set.id).has_value();
}

// Empty means that the rule set has no selection row. A returned id is not checked against
// model.proxies, so callers that need the proxy itself have to look it up and handle a miss.
std::optional<std::int64_t> selected_proxy_id(const UiModel& model, std::int64_t ruleset_id) {
    const auto selection = std::ranges::find(model.selections, ruleset_id, &vpn_config::SelectionRecord::ruleset_id);
    if (selection == model.selections.end()) return std::nullopt;
    return selection->proxy_id;
}

// A measured latency wins over an error on the same row. A row with neither reads "not tested",
// just like a proxy without a row.
std::string latency_hint(const UiModel& model, std::int64_t proxy_id) {
    const auto row = std::ranges::find(model.latency_results, proxy_id, &LatencyRow::proxy_id);
    if (row == model.latency_results.end()) return "not tested";
    if (row->has_latency) return fmt::format("{} ms", row->latency_ms);
    return row->error ? "failed" : "not tested";
}

namespace {

// Returns a pointer into model.proxies, or null on a miss. It is valid only while that vector is
// unchanged, so use it within the render and do not capture it in a handler.
const vpn_config::ProxyRecord* find_proxy(const UiModel& model, std::int64_t id) {
    const auto proxy = std::ranges::find(model.proxies, id, &vpn_config::ProxyRecord::id);
    return proxy == model.proxies.end() ? nullptr : &*proxy;
}

// The rule id is copied into the click handler because the record belongs to the model of this
// render. The inner lambda borrows tasks and id by reference, so it must be called before
// launch_with_status returns; the same holds for the other launches of this shape.
uif::Node rule_row(const vpn_config::CustomRuleRecord& rule, const UiTaskContext& tasks) {
    return uif::div("z-row")
        .key(std::to_string(rule.id))
        .add(uif::div("z-row-content")
                 .add(uif::div("z-row-title z-mono")
                          .text(fmt::format("{} · {}", vpn_config::name(rule.rule_type), rule.rule)))
                 .add(uif::div("z-row-sub").text(fmt::format("→ {}", rule.ruleset_name))))
        .add(uif::button("z-row-action").text("删除").on_click([tasks, id = rule.id](const uif::Event&) {
            launch_with_status(tasks.cells.routes_status, "Deleting custom rule...",
                               [&] { return spawn_delete_custom_rule(tasks, id); });
        }));
}

uif::Node ruleset_group(const UiModel& model, const vpn_config::RulesetRecord& set, bool expanded,
                        const WindowState& state, const UiTaskContext& tasks) {
    const std::optional<std::int64_t> proxy_id = selected_proxy_id(model, set.id);
    const vpn_config::ProxyRecord* proxy = proxy_id ? find_proxy(model, *proxy_id) : nullptr;
    // Pointers avoid copying the records. The vector supplies both the count in the header and the
    // child rows, so the two agree.
    std::vector<const vpn_config::CustomRuleRecord*> rules;
    for (const auto& rule : model.custom_rules) {
        if (rule.ruleset_id == set.id) rules.push_back(&rule);
    }

    uif::Node header =
        uif::button("z-row z-row-button")
            .on_click([cell = state.expanded_ruleset, id = set.id, expanded](const uif::Event&) {
                // One cell holds one id, so at most one group is expanded: with set 3 open, a
                // click on set 5 writes 5 and thereby collapses 3, and a second click on 5 clears
                // the cell.
                cell.write(expanded ? std::nullopt : std::optional<RulesetId>(id));
            })
            .add(uif::span(proxy_id ? "z-dot green" : "z-dot gray"))
            .add(uif::div("z-row-content")
                     .add(uif::div("z-row-title").text(ruleset_display_name(set)))
                     .add(uif::div("z-row-sub")
                              .text(fmt::format("{} 条规则 · {}", rules.size(), ruleset_kind_tag(set.name)))))
            .add(uif::button("z-picker-chip")
                     .on(
                         uif::EventKind::Click,
                         [cell = state.exit_picker_ruleset, id = set.id](const uif::Event&) {
                             cell.write(std::optional<RulesetId>(id));
                         },
                         uif::Propagation::Stop)
                     .add(uif::span("z-picker-chip-value").text(proxy ? proxy->name : std::string("选择")))
                     .add(uif::span("z-picker-chip-chevron").text("▾")))
            .add(uif::span("z-row-chevron").text(expanded ? "▾" : "▸"));

    uif::Node group = uif::div("z-ruleset-group").key(std::to_string(set.id)).add(std::move(header));
    if (expanded) {
        uif::Node children = uif::div("z-ruleset-children");
        for (const auto* rule : rules) children.add(rule_row(*rule, tasks));
        if (rules.empty()) children.add(uif::div("z-empty z-nested").text("此规则集暂无自定义规则"));
        children.add(uif::button("z-add-rule-inline")
                         .text("+ 添加规则")
                         .on_click([cell = state.add_rule_ruleset, id = set.id](const uif::Event&) {
                             cell.write(std::optional<RulesetId>(id));
                         }));
        group.add(std::move(children));
    }
    return group;
}

}  // namespace

uif::Node routes_tab(const UiModel& model, const WindowState& state, const UiTaskContext& tasks) {
    const std::string status = state.routes_status.read();
    // An empty optional compares unequal to any id, so with nothing expanded the comparison in the
    // loop below is false for each set without a separate check.
    const std::optional<RulesetId> expanded = state.expanded_ruleset.read();

    uif::Node tab = uif::div("z-routes");
    tab.add(uif::div("z-toolbar")
                .add(uif::span("z-toolbar-count").text("规则集"))
                .add(uif::div("z-toolbar-actions")
                         .add(uif::button("z-toolbar-btn").text("+ 规则集").on_click([open = state.new_ruleset_open](
                                                                                        const uif::Event&) {
                             open.write(true);
                         }))
                         .add(uif::button("z-toolbar-btn ghost").text("测速").on_click([tasks](const uif::Event&) {
                             launch_with_status(tasks.cells.routes_status, "Testing proxy latency...",
                                                [&] { return spawn_proxy_latency(tasks); });
                         }))));
    if (!status.empty()) tab.add(uif::div("z-toolbar-status").text(status));

    uif::Node section = uif::div("z-section");
    // Tracks whether a set was actually drawn, not whether the model has sets: a model whose rule
    // sets are all hidden still gets the empty message.
    bool any = false;
    for (const auto& set : model.rulesets) {
        if (!ruleset_visible(model, set)) continue;
        any = true;
        section.add(ruleset_group(model, set, expanded == set.id, state, tasks));
    }
    if (any) {
        tab.add(std::move(section));
    } else {
        tab.add(uif::div("z-empty").text("暂无规则集 · 点击右上角 + 规则集 新建"));
    }
    return tab;
}

// Lists the proxies for one rule set, marking the selected one. The picker is open while
// exit_picker_ruleset holds an id, so closing it means writing nullopt.
uif::Node exit_picker(const UiModel& model, std::int64_t ruleset_id, const WindowState& state,
                      const UiTaskContext& tasks) {
    const std::optional<std::int64_t> selected = selected_proxy_id(model, ruleset_id);
    uif::Node list = uif::div("z-exit-picker-list");
    for (const auto& proxy : model.proxies) {
        const bool active = selected == proxy.id;
        uif::Node row = uif::button(active ? "z-exit-picker-row active" : "z-exit-picker-row")
                            .key(std::to_string(proxy.id))
                            .add(uif::span("z-exit-picker-name").text(proxy.name))
                            .add(uif::span("z-exit-picker-hint").text(latency_hint(model, proxy.id)));
        if (active) row.add(uif::span("z-exit-picker-check").text("·"));
        // Both ids are copied into the handler. The picker is closed right after the launch,
        // whatever its outcome; progress is shown in the tab's status line, not here.
        row.on_click([tasks, open = state.exit_picker_ruleset, ruleset_id, proxy_id = proxy.id](const uif::Event&) {
            launch_with_status(tasks.cells.routes_status, "Updating rule assignment...",
                               [&] { return spawn_assign_proxy(tasks, ruleset_id, proxy_id, "已切换出口"); });
            open.write(std::nullopt);
        });
        list.add(std::move(row));
    }
    if (model.proxies.empty()) list.add(uif::div("z-empty").text("暂无可用节点"));

    // A click on the backdrop closes the picker, so the inner panel has to stop clicks; otherwise
    // a click on the title would bubble up and close it too.
    return uif::div("z-exit-picker-backdrop")
        .key("exit-picker")
        .id("exit-picker")
        .on_click([open = state.exit_picker_ruleset](const uif::Event&) { open.write(std::nullopt); })
        .add(uif::div("z-exit-picker")
                 .stop_clicks()
                 .add(uif::div("z-exit-picker-title")
                          .text(fmt::format("{} · 选择出口", ruleset_display_name(model, ruleset_id, "选择出口"))))
                 .add(std::move(list)));
}

}  // namespace desktop::views
