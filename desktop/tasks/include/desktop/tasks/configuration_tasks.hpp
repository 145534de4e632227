#pragma once
// The tasks that change the configuration or read results that take time. Configuration
// commands are answered in process by the configuration service through the `TunClient`;
// "test_proxy_latencies", "reload_config", "status" and "set_system_proxy" go to the helper.
// Each `*_job` is the body that runs on the task thread; each `spawn_*` starts it through
// `spawn_ui_task` and returns the system's error text when the thread can't start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "desktop/tasks/task_context.hpp"
#include "vpn_config/records/records.hpp"

namespace desktop {

// The import modal's launcher, on the main thread: refuses while an import runs, checks the
// URL, shows the progress and starts "import-profile".
void launch_profile_import(const UiTaskContext& context);
void import_profile_job(const UiTaskContext& context, std::string url, std::uint64_t hud_id);

void refresh_profiles_job(const UiTaskContext& context);
common::Result<void> spawn_refresh_profiles(UiTaskContext context);

void delete_profile_job(const UiTaskContext& context, std::int64_t profile_id);
common::Result<void> spawn_delete_profile(UiTaskContext context, std::int64_t profile_id);

// "测速": the helper's URL tests into the shared latency rows; status in `routes_status`.
void proxy_latency_job(const UiTaskContext& context);
common::Result<void> spawn_proxy_latency(UiTaskContext context);

// `success_text` is the status shown when the exit was switched.
void assign_proxy_job(const UiTaskContext& context, std::int64_t ruleset_id, std::int64_t proxy_id,
                      std::string success_text);
common::Result<void> spawn_assign_proxy(UiTaskContext context, std::int64_t ruleset_id, std::int64_t proxy_id,
                                        std::string success_text);

void add_ruleset_job(const UiTaskContext& context, std::string name);
common::Result<void> spawn_add_ruleset(UiTaskContext context, std::string name);

void import_ruleset_job(const UiTaskContext& context, std::string name, std::string url);
common::Result<void> spawn_import_ruleset(UiTaskContext context, std::string name, std::string url);

// A new custom rule. `proxy_id` is the rule set's selected exit, 0 when it has none: then no
// selection is sent and the rule set keeps having none.
struct CustomRuleInput {
    std::int64_t ruleset_id = 0;
    vpn_config::RuleType rule_type = vpn_config::RuleType::Domain;
    std::string value;
    std::int64_t proxy_id = 0;
};

// The add-rule dialogs' launcher, on the main thread: the progress text in `routes_status`,
// then "add-custom-rule", which clears `add_rule_value` on success.
void launch_add_custom_rule(const UiTaskContext& context, CustomRuleInput rule, Cell<std::string> add_rule_value);
void add_custom_rule_job(const UiTaskContext& context, const CustomRuleInput& rule,
                         const Cell<std::string>& add_rule_value);

void delete_custom_rule_job(const UiTaskContext& context, std::int64_t rule_id);
common::Result<void> spawn_delete_custom_rule(UiTaskContext context, std::int64_t rule_id);

// Saves the entries of the no-proxy text; status in `no_proxy_status`.
void save_no_proxy_job(const UiTaskContext& context, std::string text);
common::Result<void> spawn_save_no_proxy(UiTaskContext context, std::string text);

// The connections list's "刷新": the diagnostics only.
void diagnose_refresh_job(const UiTaskContext& context);
common::Result<void> spawn_diagnose_refresh(UiTaskContext context);

// Launch at login on or off; `launch_at_login` follows on success.
void autostart_job(const UiTaskContext& context, bool wanted);
common::Result<void> spawn_autostart(UiTaskContext context, bool wanted);

// The name an imported profile gets, derived from its (trimmed) URL. A name taken from the
// URL's last segment is percent-decoded unless that gives bytes that are not UTF-8.
std::string derive_profile_name(std::string_view url);

// The entries of the no-proxy text: one per line, trimmed, empty lines skipped, in order.
std::vector<std::string> no_proxy_lines(std::string_view text);

}  // namespace desktop
