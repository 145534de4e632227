#pragma once
// The routes tab: the rule sets as groups with their custom rules and exits, the toolbar that
// creates rule sets and tests the proxies' latency, and the exit picker overlay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/model.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// The trimmed name, or "Rule set #{id}" when that is empty.
std::string ruleset_display_name(const vpn_config::RulesetRecord& set);
// The display name of the set with `id`, or `fallback` when the model has none.
std::string ruleset_display_name(const UiModel& model, std::int64_t id, std::string_view fallback);
// "geoip", "geosite", "domain" or empty, from the name in lower case.
std::string_view ruleset_kind_tag(std::string_view name);
// Listed: a name, a rule URL, rules, or a selection naming it.
bool ruleset_visible(const UiModel& model, const vpn_config::RulesetRecord& set);
// The proxy id of the set's first selection.
std::optional<std::int64_t> selected_proxy_id(const UiModel& model, std::int64_t ruleset_id);
// "{} ms", "failed" or "not tested".
std::string latency_hint(const UiModel& model, std::int64_t proxy_id);

// The tab's body. Handlers start their tasks through `tasks`.
ui_framework::Node routes_tab(const UiModel& model, const WindowState& state, const UiTaskContext& tasks);

// The exit picker of `ruleset_id`, covering the panel.
ui_framework::Node exit_picker(const UiModel& model, std::int64_t ruleset_id, const WindowState& state,
                               const UiTaskContext& tasks);

}  // namespace desktop::views
