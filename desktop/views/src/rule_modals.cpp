/*
 * Builds the three dialogs that add routing rules and rule sets. Each takes its text from cells
 * and writes edits straight back, so a re-render keeps what was typed. On confirm the current
 * values are read again, trimmed and checked; input that fails the check leaves the dialog open,
 * and otherwise a task is launched and the cell that keeps the dialog open is cleared. The two
 * rule dialogs share the chip row, the value field and add_custom_rule, while all three share the
 * frame and the button bar.
 */
#include "desktop/views/rule_modals.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "common/white_space.hpp"
#include "desktop/tasks/configuration_tasks.hpp"
#include "desktop/views/routes_tab.hpp"

namespace desktop::views {

namespace uif = ui_framework;
using ui::RulesetId;

// Maps a chip to the rule type that can be saved. Empty means that the chip has no stored type or
// is not in the table, and both confirm handlers refuse to save in that case.
std::optional<vpn_config::RuleType> stored_rule_type(RuleChipType chip) {
    for (const RuleChip& entry : kRuleChips) {
        if (entry.chip == chip) return entry.stored;
    }
    return std::nullopt;
}

namespace {

// The caller supplies the backdrop together with its close handler, because one dialog closes on
// mouse press and the others on click. The panel therefore stops both kinds of event; if it let
// presses through, pressing inside the value field of the connection dialog would close it.
uif::Node modal_frame(std::string_view id, std::string title, std::string subtitle, uif::Node body,
                      uif::Node actions, uif::Node backdrop) {
    return std::move(backdrop)
        .key(std::string(id))
        .id(std::string(id))
        .add(uif::div("modal")
                 .stop_clicks()
                 .on(uif::EventKind::MousePress, [](const uif::Event&) {}, uif::Propagation::Stop)
                 .add(uif::div("modal-header").add(uif::h2().text(std::move(title))).add(uif::p().text(std::move(subtitle))))
                 .add(std::move(body))
                 .add(std::move(actions)));
}

uif::Node actions(std::string_view cancel_label, uif::Handler cancel, std::string_view confirm_label,
                  uif::Handler confirm) {
    return uif::div("modal-actions")
        .add(uif::button("button secondary").text(std::string(cancel_label)).on_click(std::move(cancel)))
        .add(uif::button("button primary").text(std::string(confirm_label)).on_click(std::move(confirm)));
}

// The callback is copied into each chip's handler, so it must be copyable and must not hold
// references to locals of the render.
template <class OnChip>
uif::Node chip_row(RuleChipType active, const OnChip& on_chip) {
    uif::Node row = uif::div("z-chip-row");
    for (const RuleChip& entry : kRuleChips) {
        row.add(uif::button(entry.chip == active ? "z-chip active" : "z-chip")
                    .text(std::string(entry.label))
                    .on_click([on_chip, chip = entry.chip](const uif::Event&) { on_chip(chip); }));
    }
    return row;
}

// The field shows the value given by the caller, so on_input has to store each edit where the next
// render will read it; otherwise the typed text would be replaced by the old value.
uif::Node value_input(std::string value, uif::Handler on_input) {
    return uif::input("text")
        .attr(uif::Attr::Placeholder, "example.com")
        .value(std::move(value))
        .flag(uif::Attr::Autofocus, true)
        .on_input(std::move(on_input));
}

// When the rule set has no selection, 0 is passed as the proxy id. The caller must already have
// trimmed and checked the value, because nothing is checked here.
void add_custom_rule(const UiTaskContext& tasks, std::int64_t ruleset_id, vpn_config::RuleType type,
                     std::string value, const Cell<std::string>& value_cell) {
    // The model as it is now: the exit may have changed since the dialog rendered.
    const std::int64_t proxy_id = selected_proxy_id(tasks.cells.ui_model.peek(), ruleset_id).value_or(0);
    launch_add_custom_rule(tasks,
                           {.ruleset_id = ruleset_id, .rule_type = type, .value = std::move(value),
                            .proxy_id = proxy_id},
                           value_cell);
}

}  // namespace

// Shown for the rule set whose id is in add_rule_ruleset; clearing that cell closes the dialog.
// The close handler is copied for both the cancel button and the backdrop.
uif::Node add_rule_modal(const UiModel& model, std::int64_t ruleset_id, const WindowState& state,
                         const RuleModalCells& cells, const UiTaskContext& tasks) {
    const RuleChipType type = cells.add_rule_type.read();
    auto close = [open = state.add_rule_ruleset](const uif::Event&) { open.write(std::nullopt); };
    uif::Node body = uif::div("modal-body")
                         .add(uif::label().text("类型"))
                         .add(chip_row(type, [cell = cells.add_rule_type](RuleChipType chip) { cell.write(chip); }))
                         .add(uif::label().text("匹配值"))
                         .add(value_input(cells.add_rule_value.read(),
                                          [cell = cells.add_rule_value](const uif::Event& e) { cell.write(e.value); }));
    // The chip type is the one captured at render time, and choosing another chip writes the cell
    // this dialog reads. The value is peeked at the click, so the latest typing counts.
    auto confirm = [tasks, cells, open = state.add_rule_ruleset, ruleset_id, type](const uif::Event&) {
        // Trimming comes before the empty check, so a value of only spaces is refused and "
        // example.com " is saved as "example.com".
        const std::string value(common::trim_white_space(cells.add_rule_value.peek()));
        const std::optional<vpn_config::RuleType> stored = stored_rule_type(type);
        if (value.empty() || !stored) return;
        add_custom_rule(tasks, ruleset_id, *stored, value, cells.add_rule_value);
        open.write(std::nullopt);
    };
    return modal_frame("add-rule-modal", fmt::format("添加规则 · {}", ruleset_display_name(model, ruleset_id, "添加规则")),
                       "新规则将归入此规则集,使用其当前出口", std::move(body),
                       actions("取消", close, "添加", std::move(confirm)),
                       uif::div("modal-backdrop").on_click(close));
}

uif::Node rule_from_connection_modal(const UiModel& model, const RuleCandidate& candidate, const WindowState& state,
                                     const RuleModalCells& cells, const UiTaskContext& tasks) {
    RulesetId chosen = cells.rule_from_connection_ruleset.read();
    // 0 stands for "nothing chosen yet". The first rule set becomes the default and is written to
    // the cell as well, so the confirm handler and later renders agree with what the select shows.
    // With no rule sets it stays 0 and confirm returns early.
    if (chosen == 0 && !model.rulesets.empty()) {
        chosen = model.rulesets.front().id;
        cells.rule_from_connection_ruleset.write(chosen);
    }
    uif::Node select = uif::select().value(std::to_string(chosen)).on_change(
        [cell = cells.rule_from_connection_ruleset](const uif::Event& e) {
            RulesetId id = 0;
            const char* end = e.value.data() + e.value.size();
            const auto [ptr, error] = std::from_chars(e.value.data(), end, id);
            // The whole text must parse as an id: "12" is accepted, "12x" stops before the end and
            // is ignored, and an empty string is ignored too. The earlier choice then stays.
            if (error == std::errc() && ptr == end && !e.value.empty()) cell.write(id);
        });
    for (const auto& set : model.rulesets) select.add(uif::option(std::to_string(set.id), ruleset_display_name(set)));

    // A reference to the cell is enough here, since the lambdas below capture shown by value and
    // so keep their own copy of the handle.
    const auto& shown = state.rule_from_connection;
    uif::Node body =
        uif::div("modal-body")
            .add(uif::label().text("规则集"))
            .add(std::move(select))
            .add(uif::label().text("类型"))
            .add(chip_row(candidate.selected,
                          [shown](RuleChipType chip) {
                              // The value is derived again from raw_value for each chip and not
                              // from the text in the field. Switching chips back and forth
                              // therefore loses nothing of the original, but it does discard
                              // manual edits.
                              shown.modify([chip](std::optional<RuleCandidate>& c) {
                                  // The candidate may have been cleared since the render, so an
                                  // empty optional is left alone and the dialog is not brought
                                  // back.
                                  if (!c) return;
                                  c->selected = chip;
                                  c->value = normalise_rule_value(c->raw_value, chip);
                              });
                          }))
            .add(uif::label().text("匹配值"))
            .add(value_input(candidate.value, [shown](const uif::Event& e) {
                shown.modify([&](std::optional<RuleCandidate>& c) {
                    if (c) c->value = e.value;
                });
            }));
    auto close = [shown](const uif::Event&) { shown.write(std::nullopt); };
    auto confirm = [tasks, cells, shown, chosen](const uif::Event&) {
        // Takes a copy of the candidate as it is now, including edits made since the render. If
        // the dialog was closed in the meantime there is nothing to add.
        const std::optional<RuleCandidate> current = shown.peek();
        if (!current) return;
        const std::string value(common::trim_white_space(current->value));
        // An address suggestion waits until a chip the engine matches is chosen.
        const std::optional<vpn_config::RuleType> stored = stored_rule_type(current->selected);
        if (value.empty() || chosen == 0 || !stored) return;
        // The value is put into the cell that the other rule dialog types into, so the cell handed
        // to add_custom_rule holds the same text as the rule being added.
        cells.add_rule_value.write(value);
        add_custom_rule(tasks, chosen, *stored, value, cells.add_rule_value);
        shown.write(std::nullopt);
    };
    return modal_frame("rule-from-connection-modal", "从连接添加规则", "选择规则集,新规则会使用其当前出口",
                       std::move(body), actions("取消", close, "添加", std::move(confirm)),
                       uif::div("modal-backdrop").on_mouse_press(close));
}

// Creates an empty rule set, or imports one when a URL is given. Both texts live in window state,
// so they survive re-renders and have to be cleared explicitly.
uif::Node new_ruleset_modal(const WindowState& state, const UiTaskContext& tasks) {
    // Clears the texts along with the open flag, so the next opening starts blank whether the
    // dialog was cancelled or confirmed.
    auto close = [open = state.new_ruleset_open, name = state.new_ruleset_name,
                  url = state.new_ruleset_url](const uif::Event&) {
        open.write(false);
        name.write(std::string());
        url.write(std::string());
    };
    uif::Node body =
        uif::div("modal-body")
            .add(uif::label().text("名称"))
            .add(uif::input("text")
                     .attr(uif::Attr::Placeholder, "例如:AI / 工作 / 游戏")
                     .value(state.new_ruleset_name.read())
                     .flag(uif::Attr::Autofocus, true)
                     .on_input([cell = state.new_ruleset_name](const uif::Event& e) { cell.write(e.value); }))
            .add(uif::label().text("导入 URL (可选)"))
            .add(uif::input("url")
                     .attr(uif::Attr::Placeholder, "https://example.com/rules/ai.list")
                     .value(state.new_ruleset_url.read())
                     .on_input([cell = state.new_ruleset_url](const uif::Event& e) { cell.write(e.value); }));
    auto confirm = [tasks, close, name = state.new_ruleset_name, url = state.new_ruleset_url](const uif::Event& e) {
        const std::string trimmed_name(common::trim_white_space(name.peek()));
        if (trimmed_name.empty()) return;
        const std::string trimmed_url(common::trim_white_space(url.peek()));
        // The trimmed URL decides the path, so a field with only spaces counts as empty and
        // creates a blank set.
        if (!trimmed_url.empty()) {
            launch_with_status(tasks.cells.routes_status, "导入规则集中…",
                               [&] { return spawn_import_ruleset(tasks, trimmed_name, trimmed_url); });
        } else {
            launch_with_status(tasks.cells.routes_status, "新建规则集中…",
                               [&] { return spawn_add_ruleset(tasks, trimmed_name); });
        }
        // Closing comes last because it clears both cells. The trimmed strings are separate
        // copies, so the launches above do not depend on the cells.
        close(e);
    };
    return modal_frame("new-ruleset-modal", "新建规则集", "为分组指定名称,留空 URL 创建空白规则集,填写则导入远程规则",
                       std::move(body), actions("取消", close, "创建", std::move(confirm)),
                       uif::div("modal-backdrop").on_click(close));
}

}  // namespace desktop::views
