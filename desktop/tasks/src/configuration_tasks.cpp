/*
 * Carries out the user's edits to profiles, rule sets, custom rules and proxy exceptions, plus the
 * latency test, the diagnostics refresh and the launch-at-login switch. A `launch_*` or `spawn_*`
 * function hands its arguments to a lambda, `spawn_ui_task` runs that on a thread of its own, and
 * the matching `*_job` does the work and reports through cells. After a successful change to
 * profiles or rules the job asks the engine to reload first and refreshes the model afterwards.
 * The `importing` cell spans both sides of a profile import: the launch sets it, and whichever
 * side ends the import clears it.
 */
#include "desktop/tasks/configuration_tasks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "desktop/launch_at_login/launch_at_login.hpp"
#include "vpn_config/store/url.hpp"

namespace desktop {
namespace {

using R = HelperRequest;

// Called from the jobs only, so waiting for the helper falls on a task thread and not on the main
// thread. Callers turn an error into status text or drop it; nothing is retried.
common::Result<HelperResponse> send(const UiTaskContext& context, HelperRequest::Command command) {
    return ui_request_checked(context.services.client, HelperRequest{std::move(command)});
}

// A running engine re-reads the store; whether it could is not the user's concern here.
void reload_engine(const UiTaskContext& context) { (void)context.services.client->reload_config(); }

// Returns an owned string, so the result stays valid when `text` views a temporary or a string
// that is moved from later.
std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

// A progress message gets no dismiss timer, because its result reuses the same id. With a timer
// from the start, a result shown after 1.5 s would match that id and vanish 0.3 s later. Success
// and failure are final and start the 1.8 s timer.
void show_hud(const UiTaskContext& context, std::string text, std::uint64_t id, HudKind kind) {
    context.cells.hud.write(HudMessage{std::move(text), id, kind});
    if (kind != HudKind::Progress) spawn_hud_dismiss(context, id);
}

// The last path component without its final extension, as a file path's stem; none for a
// path that ends in "." or ".." or has no component.
std::optional<std::string_view> file_stem(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    // The result is a view into `path`, so the caller has to keep that string alive while using
    // the stem.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension: ".profile" stays whole,
    // while "list.tar.gz" loses only its last part and gives "list.tar".
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` isn't replaced
    // again. `from` must not be empty: an empty one matches at every position and the loop would
    // not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

std::string derive_profile_name(std::string_view url) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!url.starts_with(scheme)) continue;
        std::string_view host = url.substr(scheme.size());
        host = host.substr(0, host.find_first_of("/?#"));
        if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
        host = common::trim_white_space(host.substr(0, host.find(':')));
        if (!host.empty()) return std::string(host);
        break;
    }
    if (url.starts_with("file://")) {
        // The stem of the file the URL opens; as written when decoding doesn't give UTF-8.
        const std::string_view path = url.substr(7);
        const std::string decoded = vpn_config::percent_decode(path);
        for (const std::string_view candidate : {std::string_view(decoded), path}) {
            auto stem = file_stem(candidate);
            if (stem && common::is_valid_utf8(*stem)) return std::string(*stem);
        }
    }
    // For anything else the last segment counts, with trailing slashes ignored: "abc/my%20list/"
    // gives "my list". Bytes that don't decode to UTF-8 leave the segment as written.
    std::string_view rest = url;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
    if (!rest.empty()) {
        std::string decoded = vpn_config::percent_decode(rest);
        return common::is_valid_utf8(decoded) ? decoded : std::string(rest);
    }
    // Reached only when the URL is empty or consists of slashes: "//" becomes "__", and an empty
    // one becomes "profile".
    std::string name = replace_all(replace_all(std::string(url), "://", "_"), "/", "_");
    return name.empty() ? "profile" : name;
}

// Splits at '\n' and accepts "\r\n" as well as a last line without a line end. "a\r\n\n b " gives
// "a" and "b"; order and duplicates are kept.
std::vector<std::string> no_proxy_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = common::trim_white_space(line);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

void launch_profile_import(const UiTaskContext& context) {
    const TaskCells& cells = context.cells;
    // A click during a running import does nothing. This check and the write of `importing` below
    // are separate steps, so calls have to come from one thread.
    if (cells.importing.peek()) return;
    std::string url = trimmed(cells.import_url.peek());
    const std::uint64_t id = next_hud_id();
    if (url.empty()) {
        cells.import_status.write("URL is required.");
        show_hud(context, "Subscription URL is required.", id, HudKind::Failure);
        return;
    }
    // Set before the thread starts. Written after it, this could overwrite the `false` of a job
    // that had already finished, and further imports would stay blocked.
    cells.importing.write(true);
    cells.import_status.write("Importing profile...");
    show_hud(context, "Adding subscription...", id, HudKind::Progress);
    // The context is copied, not moved, because the failure branch below still needs its cells.
    auto started = spawn_ui_task("import-profile", context, [url = std::move(url), id](UiTaskContext& task) mutable {
        import_profile_job(task, std::move(url), id);
    });
    if (!started) {
        // The job never ran, so its closing steps happen here: both texts and the release of
        // `importing`. The texts nest, as in "Failed to start import: failed to start background
        // task: …".
        std::string text = fmt::format("Failed to start import: {}", start_failure_text(started.error()));
        cells.import_status.write(text);
        show_hud(context, std::move(text), id, HudKind::Failure);
        cells.importing.write(false);
    }
}

void import_profile_job(const UiTaskContext& context, std::string url, std::uint64_t hud_id) {
    const TaskCells& cells = context.cells;
    // The name is taken while `url` is still whole; the request on the next line moves it away.
    std::string name = derive_profile_name(url);
    auto reply = send(context, R::ImportProfile{std::move(name), std::move(url)});
    // A reply without the profile counts as a failure too. The modal then stays open and the URL
    // cell is untouched, so the user can correct it and try again.
    if (!reply || !reply->imported_profile) {
        const std::string error = reply ? "helper did not return imported profile" : reply.error().what();
        cells.import_status.write(fmt::format("Failed to import profile: {}", error));
        show_hud(context, fmt::format("Failed to add subscription: {}", error), hud_id, HudKind::Failure);
    } else {
        reload_engine(context);
        std::string text = fmt::format("Imported {}.", reply->imported_profile->name);
        cells.import_status.write(text);
        show_hud(context, std::move(text), hud_id, HudKind::Success);
        cells.import_modal_open.write(false);
        refresh_model(context);
    }
    // Comes last on both paths, so a new import can start only after the model shows this one.
    cells.importing.write(false);
}

// Failure leaves no text. The model is refreshed either way, so the list shows what the store
// holds.
void refresh_profiles_job(const UiTaskContext& context) {
    auto reply = send(context, R::RefreshProfiles{});
    if (reply && reply->refreshed_count) reload_engine(context);
    refresh_model(context);
}

void delete_profile_job(const UiTaskContext& context, std::int64_t profile_id) {
    if (send(context, R::DeleteProfile{profile_id})) reload_engine(context);
    refresh_model(context);
}

void proxy_latency_job(const UiTaskContext& context) {
    auto reply = send(context, R::TestProxyLatencies{});
    // On failure the rows of the previous test stay in place.
    if (!reply) {
        context.cells.routes_status.write(fmt::format("Latency test failed: {}", reply.error().what()));
        refresh_model(context);
        return;
    }
    // An unreadable message reports itself on standard error and gives no rows.
    std::vector<LatencyRow> rows = decode_url_tests(reply->proxy_latencies.value_or(MessageBytes{}));
    // Sorting is stable, so rows with the same proxy id keep their order from the message.
    std::ranges::stable_sort(rows, {}, &LatencyRow::proxy_id);
    // Counted before the rows are moved into the shared results.
    const std::size_t count = rows.size();
    {
        // The lock covers the hand-over only; `refresh_model` runs after it is released.
        std::lock_guard lock(context.services.latency_results->mutex);
        context.services.latency_results->rows = std::move(rows);
    }
    context.cells.routes_status.write(fmt::format("Tested {} proxies.", count));
    refresh_model(context);
}

void assign_proxy_job(const UiTaskContext& context, std::int64_t ruleset_id, std::int64_t proxy_id,
                      std::string success_text) {
    // A failed assignment changed nothing to show, so the job ends without a reload or a refresh.
    if (auto reply = send(context, R::AssignRulesetProxy{ruleset_id, proxy_id}); !reply) {
        context.cells.routes_status.write(fmt::format("Failed to assign proxy: {}", reply.error().what()));
        return;
    }
    reload_engine(context);
    context.cells.routes_status.write(std::move(success_text));
    refresh_model(context);
}

void add_ruleset_job(const UiTaskContext& context, std::string name) {
    // The helper gets the trimmed name. Emptiness isn't checked here, so refusing an empty name is
    // up to the helper.
    if (auto reply = send(context, R::AddRuleset{trimmed(name)}); !reply) {
        context.cells.routes_status.write(fmt::format("新建规则集失败: {}", reply.error().what()));
        return;
    }
    reload_engine(context);
    context.cells.routes_status.write(fmt::format("已新建规则集 {}", name));
    refresh_model(context);
}

void import_ruleset_job(const UiTaskContext& context, std::string name, std::string url) {
    if (auto reply = send(context, R::ImportRuleset{trimmed(name), trimmed(url)}); !reply) {
        context.cells.routes_status.write(fmt::format("导入规则集失败: {}", reply.error().what()));
        return;
    }
    reload_engine(context);
    context.cells.routes_status.write(fmt::format("已导入规则集 {}", name));
    refresh_model(context);
}

void launch_add_custom_rule(const UiTaskContext& context, CustomRuleInput rule, Cell<std::string> add_rule_value) {
    // The outer lambda borrows the parameters and moves `rule` into the task, so it can be called
    // only once.
    launch_with_status(context.cells.routes_status, "Adding custom rule...", [&] {
        return spawn_ui_task("add-custom-rule", context,
                             [rule = std::move(rule), add_rule_value](UiTaskContext& task) {
                                 add_custom_rule_job(task, rule, add_rule_value);
                             });
    });
}

void add_custom_rule_job(const UiTaskContext& context, const CustomRuleInput& rule,
                         const Cell<std::string>& add_rule_value) {
    // A rule set without an exit has no proxy 0: sending none keeps it without a selection
    // instead of failing after the rule was stored.
    std::optional<std::int64_t> proxy_id;
    if (rule.proxy_id != 0) proxy_id = rule.proxy_id;
    auto reply = send(context, R::AddCustomRule{rule.ruleset_id, rule.rule_type, trimmed(rule.value), proxy_id});
    if (!reply || !reply->rule_id) {
        const std::string error = reply ? "helper did not return custom rule id" : reply.error().what();
        context.cells.routes_status.write(fmt::format("Failed to add custom rule: {}", error));
        return;
    }
    reload_engine(context);
    // The input is cleared only after success; a failed rule leaves the typed value for another
    // try.
    add_rule_value.write(std::string{});
    context.cells.routes_status.write("Custom rule added.");
    refresh_model(context);
}

void delete_custom_rule_job(const UiTaskContext& context, std::int64_t rule_id) {
    if (auto reply = send(context, R::DeleteCustomRule{rule_id}); !reply) {
        context.cells.routes_status.write(fmt::format("Failed to delete custom rule: {}", reply.error().what()));
        return;
    }
    reload_engine(context);
    context.cells.routes_status.write("Custom rule deleted.");
    refresh_model(context);
}

void save_no_proxy_job(const UiTaskContext& context, std::string text) {
    std::vector<std::string> values = no_proxy_lines(text);
    // Counted before the request takes the list. Text without entries sends an empty list and
    // reports 0.
    const std::size_t count = values.size();
    if (auto reply = send(context, R::SetNoProxyEntries{std::move(values)}); !reply) {
        context.cells.no_proxy_status.write(fmt::format("保存失败: {}", reply.error().what()));
        return;
    }
    // A system proxy that is on takes the new exceptions at once.
    if (auto status = context.services.client->status(); status && status->system_proxy_enabled) {
        (void)send(context, R::SetSystemProxy{true});
    }
    // The entries are stored by now, so the text reports success even when applying them to the
    // system proxy failed.
    context.cells.no_proxy_status.write(fmt::format("已保存 {} 条", count));
    refresh_model(context);
}

// Runs whether or not the connected flag is set, while the poll refreshes diagnostics only when
// connected.
void diagnose_refresh_job(const UiTaskContext& context) {
    context.cells.diagnostics.write(refresh_diagnostics(context.services));
}

void autostart_job(const UiTaskContext& context, bool wanted) {
    auto changed = wanted ? enable_launch_at_login() : disable_launch_at_login();
    // The cell follows only a change that succeeded. After a failure it keeps the old value, so
    // the next click asks for the same change again.
    if (changed) context.cells.launch_at_login.write(wanted);
}

// The `spawn_*` functions write no cell themselves: a thread that can't start is reported only
// through the returned error, which the caller has to show.
common::Result<void> spawn_refresh_profiles(UiTaskContext context) {
    return spawn_ui_task("refresh-profiles", std::move(context), [](UiTaskContext& c) { refresh_profiles_job(c); });
}

common::Result<void> spawn_delete_profile(UiTaskContext context, std::int64_t profile_id) {
    return spawn_ui_task("delete-profile", std::move(context),
                         [profile_id](UiTaskContext& c) { delete_profile_job(c, profile_id); });
}

common::Result<void> spawn_proxy_latency(UiTaskContext context) {
    return spawn_ui_task("proxy-latency", std::move(context), [](UiTaskContext& c) { proxy_latency_job(c); });
}

common::Result<void> spawn_assign_proxy(UiTaskContext context, std::int64_t ruleset_id, std::int64_t proxy_id,
                                        std::string success_text) {
    // `mutable` lets the body move the captured text on into the job; that is sound because a task
    // body runs once.
    return spawn_ui_task("assign-proxy", std::move(context),
                         [ruleset_id, proxy_id, text = std::move(success_text)](UiTaskContext& c) mutable {
                             assign_proxy_job(c, ruleset_id, proxy_id, std::move(text));
                         });
}

common::Result<void> spawn_add_ruleset(UiTaskContext context, std::string name) {
    return spawn_ui_task("add-ruleset", std::move(context),
                         [name = std::move(name)](UiTaskContext& c) mutable { add_ruleset_job(c, std::move(name)); });
}

common::Result<void> spawn_import_ruleset(UiTaskContext context, std::string name, std::string url) {
    return spawn_ui_task("import-ruleset", std::move(context),
                         [name = std::move(name), url = std::move(url)](UiTaskContext& c) mutable {
                             import_ruleset_job(c, std::move(name), std::move(url));
                         });
}

common::Result<void> spawn_delete_custom_rule(UiTaskContext context, std::int64_t rule_id) {
    return spawn_ui_task("delete-custom-rule", std::move(context),
                         [rule_id](UiTaskContext& c) { delete_custom_rule_job(c, rule_id); });
}

common::Result<void> spawn_save_no_proxy(UiTaskContext context, std::string text) {
    return spawn_ui_task("save-no-proxy", std::move(context),
                         [text = std::move(text)](UiTaskContext& c) mutable { save_no_proxy_job(c, std::move(text)); });
}

common::Result<void> spawn_diagnose_refresh(UiTaskContext context) {
    return spawn_ui_task("diagnose-refresh", std::move(context), [](UiTaskContext& c) { diagnose_refresh_job(c); });
}

common::Result<void> spawn_autostart(UiTaskContext context, bool wanted) {
    return spawn_ui_task("autostart", std::move(context), [wanted](UiTaskContext& c) { autostart_job(c, wanted); });
}

}  // namespace desktop
