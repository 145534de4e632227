/*
 * Draws the settings tab and carries out its update actions. Update state lives in the shared
 * services.update store, where changes are made through modify; the functions triggered by buttons
 * then copy the store into the window's mirror cell, so the window shows the result without
 * waiting for a background task. The view itself is built from the model, that mirrored state and
 * the WindowState cells. The no-proxy text must be seeded before its field is built, because
 * saving sends the whole text and not a difference.
 */
#include "desktop/views/settings_view.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "desktop/tasks/configuration_tasks.hpp"
#include "desktop/tasks/mode_handlers.hpp"
#include "desktop/views/main_panel.hpp"
#include "vpn_config/database/database.hpp"

namespace desktop::views {

namespace uif = ui_framework;

// Shortens a URL for display by replacing the user info and the query. In the authority,
// "user:pw@host" becomes "***@host"; in the remainder, "/sub?token=abc#x" has its query at 4 and
// its fragment at 14 and becomes "/sub?***#x". Text without "://" is returned unchanged.
std::string masked_subscription_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t authority_start = scheme_end + 3;
    // find_first_of gives npos when the URL ends after the host; min turns that into the string's
    // size, so the subtraction below yields the correct length.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    std::string out(url.substr(0, authority_start));
    std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    // The last '@' is used, so a password that itself contains '@' is replaced as a whole:
    // "a:b@c@host" becomes "***@host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += "***@";
        authority.remove_prefix(at + 1);
    }
    out += authority;
    std::string_view rest = url.substr(authority_end);
    const std::size_t fragment = std::min(rest.find('#'), rest.size());
    const std::size_t query = rest.find('?');
    // A '?' after '#' belongs to the fragment and does not start a query. In "/a#b?c" the fragment
    // is at 2 and the '?' at 4, so the text is kept as it stands.
    if (query != std::string_view::npos && query < fragment) {
        out += rest.substr(0, query);
        out += "?***";
        out += rest.substr(fragment);
    } else {
        out += rest;
    }
    return out;
}

// Chooses the text at compile time from the phase type. The last branch takes what remains and
// needs an error member, so a new phase without one fails to compile here until it gets its own
// text.
std::string install_phase_text(const InstallPhase& phase) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, install_phase::Idle>) {
                return "准备开始下载…";
            } else if constexpr (std::is_same_v<P, install_phase::Downloading>) {
                // The fraction is scaled and clamped before rounding: 0.426 is shown as 43%, and a
                // value of 1.2 is held at 100%.
                return fmt::format("正在下载… {:.0f}%", std::clamp(p.fraction * 100.0, 0.0, 100.0));
            } else if constexpr (std::is_same_v<P, install_phase::Installing>) {
                return "正在安装…";
            } else if constexpr (std::is_same_v<P, install_phase::Restarting>) {
                return "即将重启以完成更新…";
            } else {
                return fmt::format("更新失败：{}", p.error);
            }
        },
        phase);
}

void check_updates_now(const DesktopServices& services, const Cell<UpdateState>& mirror, const FetchOptions& fetch) {
    // A thread that can't start leaves nothing to report: the button simply did nothing.
    (void)spawn_update_check_once(manifest_location(), services.update, fetch);
    // Runs whether or not the thread was started, and copies whatever the store holds at this
    // moment. Later results of the check need a further copy into the mirror.
    mirror.write(services.update->read());
}

// Serves both the first installation and a retry. A failed phase is first put back to Idle, then
// the manifest is taken only from Idle, so a click while a download or installation is running
// starts nothing.
void install_update(const DesktopServices& services, const Cell<UpdateState>& mirror, const InstallOptions& options) {
    services.update->modify([](UpdateState& state) {
        if (std::holds_alternative<install_phase::Failed>(state.install)) state.install = install_phase::Idle{};
    });
    // The phase check and the copy of the manifest happen in one modify call, so they see the same
    // state. An empty result means that an installation is under way or that no manifest is known.
    const std::optional<UpdateManifest> manifest = services.update->modify([](UpdateState& state) {
        const bool idle = std::holds_alternative<install_phase::Idle>(state.install);
        return idle ? state.latest : std::nullopt;
    });
    if (manifest) {
        // Without a URL there is nothing to download, so the failure is recorded at once; the
        // settings row then shows the reason and a retry button.
        if (manifest->url.empty()) {
            set_install_state(*services.update, install_phase::Failed{"manifest has no url"});
        } else {
            (void)spawn_update_install(*manifest, services.update, options);
        }
    }
    // Copied on each path, so the row also changes when the phase went from Failed to Idle or
    // straight to Failed.
    mirror.write(services.update->read());
}

// The list in memory and the stored one are handled inside the same modify callback. The stored
// list is touched only if the directory call succeeds.
void clear_ignored_update_versions(const DesktopServices& services, const Cell<UpdateState>& mirror) {
    services.update->modify([&](UpdateState& state) {
        state.ignored_versions.clear();
        // Created private, as the store creates it: it holds proxy passwords.
        if (vpn_config::create_private_dirs(services.config_dir)) (void)clear_ignored_versions(services.config_dir);
    });
    mirror.write(services.update->read());
}

namespace {

uif::Node row(std::string title, std::string sub, std::string sub_class = "z-row-sub") {
    return uif::div("z-row").add(uif::div("z-row-content")
                                     .add(uif::div("z-row-title").text(std::move(title)))
                                     .add(uif::div(std::move(sub_class)).text(std::move(sub))));
}

uif::Node inline_button(std::string label, uif::Handler run, std::string cls = "z-btn-inline") {
    return uif::button(std::move(cls)).text(std::move(label)).on_click(std::move(run));
}

// Lists the profiles with their masked subscription URL, or a label for local ones, followed by
// the import entry. The import row is always present, so an empty list still offers a way forward.
uif::Node profile_section(const UiModel& model, const WindowState& state, const UiTaskContext& tasks) {
    uif::Node section = uif::div("z-section");
    for (const auto& profile : model.profiles) {
        // The refresh task takes no profile id, so the button does the same thing in each row;
        // deleting does depend on the row and copies its id. The key ties a node to its profile
        // when the list changes.
        section.add(
            row(profile.name, profile.subscribe_url ? masked_subscription_url(*profile.subscribe_url) : "本地",
                "z-row-sub z-mono")
                .key(std::to_string(profile.id))
                // The rows have no status cell: a thread that can't start is dropped.
                .add(inline_button("刷新", [tasks](const uif::Event&) { (void)spawn_refresh_profiles(tasks); }))
                .add(inline_button(
                    "删除", [tasks, id = profile.id](const uif::Event&) { (void)spawn_delete_profile(tasks, id); },
                    "z-btn-inline danger")));
    }
    if (model.profiles.empty()) section.add(row("未导入配置", "导入 Surge 配置以启用代理"));
    section.add(uif::button("z-row z-row-button")
                    .on_click([origin = state.import_origin, open = state.import_modal_open](const uif::Event&) {
                        // The origin is set before the dialog opens, matching the onboarding entry
                        // point, so the dialog finds the right origin when it is drawn.
                        origin.write(ui::ImportOrigin::Settings);
                        open.write(true);
                    })
                    .add(uif::div("z-row-title z-green").text("+ 导入配置")));
    return section;
}

// The switch draws only the state it is given and does not flip itself. It changes on screen once
// the handler has led to a new value in the model or cell behind it.
uif::Node switch_row(std::string title, std::string sub, bool on, uif::Handler toggle) {
    return row(std::move(title), std::move(sub))
        .add(uif::button(on ? "z-toggle on" : "z-toggle off").on_click(std::move(toggle)));
}

std::string manifest_label(const UpdateManifest& manifest) {
    return fmt::format("v{} · build {}", manifest.version, manifest.build);
}

// Chooses between three cases: no manifest yet, an update on offer, or already current. The
// ignored versions are listed independently of these.
uif::Node about_section(const UpdateState& update, const DesktopServices& services, const Cell<UpdateState>& mirror,
                        const InstallOptions& updates) {
    uif::Node section = uif::div("z-section");
    section.add(row("当前版本", marketing_label(), "z-row-sub z-mono")
                    .add(uif::button("z-btn-inline")
                             .text(update.checking ? "检查中…" : "检查更新")
                             .disabled(update.checking)
                             .on_click([services, mirror, fetch = updates.fetch](const uif::Event&) {
                                 check_updates_now(services, mirror, fetch);
                             })));
    // One handler serves both the install and the retry button, since install_update tells the two
    // apart from the stored phase. It copies the services, the mirror cell and the options because
    // it outlives this render.
    auto install = [services, mirror, updates](const uif::Event&) { install_update(services, mirror, updates); };
    // This must be tested first: the other branches dereference latest. With neither a manifest
    // nor an error, no row is added, as no check has produced a result.
    if (!update.latest) {
        if (update.last_error) section.add(row("检查失败", *update.last_error));
    } else if (update_available(update)) {
        const std::string phase = install_phase_text(update.install);
        uif::Node update_row =
            uif::div("z-row z-row-update")
                .add(uif::div("z-row-content")
                         .add(uif::div("z-row-title z-green")
                                  .text(fmt::format("发现新版本 {}{}", manifest_label(*update.latest),
                                                    update.latest->mandatory ? " · 必装" : "")))
                         .add(uif::div("z-row-sub z-row-sub-wrap").title(phase).text(phase)));
        if (!update.latest->notes.empty()) {
            // The notes go into the content block, which is reached as the first child. Adding
            // another child ahead of that block would send the notes to the wrong place.
            update_row.children().front().add(uif::div("z-row-sub").text(update.latest->notes));
        }
        // Only a failed or idle phase gets a button. While downloading, installing or restarting,
        // the row shows the phase text alone.
        if (std::holds_alternative<install_phase::Failed>(update.install)) {
            update_row.add(inline_button("重试", install));
        } else if (std::holds_alternative<install_phase::Idle>(update.install)) {
            // The first installation of an offered update.
            update_row.add(inline_button("安装", install));
        }
        section.add(std::move(update_row));
    } else {
        section.add(row("已是最新", fmt::format("服务端 {}", manifest_label(*update.latest))));
    }
    if (!update.ignored_versions.empty()) {
        std::string versions;
        for (const auto& version : update.ignored_versions) {
            // The separator is added only when something precedes it, so two entries read "1.2.0,
            // 1.3.0" and a single one has no comma.
            if (!versions.empty()) versions += ", ";
            versions += version;
        }
        section.add(row("已忽略版本", std::move(versions))
                        .add(inline_button("清空", [services, mirror](const uif::Event&) {
                            clear_ignored_update_versions(services, mirror);
                        })));
    }
    return section;
}

}  // namespace

// Builds the tab from top to bottom: profiles, connection switches, no-proxy text, about and the
// advanced part. The state it shows comes from cells and the model, so it can be rebuilt on any
// render.
uif::Node settings_view(const UiModel& model, const UpdateState& update, const WindowState& state,
                        const UiTaskContext& tasks, const InstallOptions& updates) {
    // Seeded from the store's list as soon as a snapshot is loaded, whether or not the helper
    // answers, so that "保存" never replaces entries the user was not shown.
    if (!state.no_proxy_seeded.read() && model.snapshot_loaded) {
        std::string text;
        for (const auto& entry : model.no_proxy_entries) {
            if (!text.empty()) text += '\n';
            text += entry.value;
        }
        // The flag is set together with the text, so this happens once and later model updates do
        // not overwrite what the user is typing. Entries "a" and "b" become two lines with no
        // trailing newline. It runs before the field below reads the cell.
        state.no_proxy_text.write(std::move(text));
        state.no_proxy_seeded.write(true);
    }
    const std::string no_proxy_status = state.no_proxy_status.read();
    const bool advanced = state.settings_advanced_open.read();

    uif::Node view = uif::div("z-settings");
    view.add(uif::div("z-section-label").text("配置")).add(profile_section(model, state, tasks));

    // The TUN switch takes its state from the model and hands the drawn value to its handler,
    // while the other two read their own cells and their handlers receive only the tasks.
    view.add(uif::div("z-section-label").text("连接"))
        .add(uif::div("z-section")
                 .add(switch_row("TUN 模式", "系统级流量捕获", model.tun_running,
                                 tun_switch_handler(tasks, model.tun_running)))
                 .add(switch_row("系统 HTTP 代理", "通过 127.0.0.1:1289 转发", state.system_proxy_on.read(),
                                 system_proxy_switch_handler(tasks)))
                 .add(switch_row("开机自动连接", "登录后自动建立隧道", state.launch_at_login.read(),
                                 launch_at_login_switch_handler(tasks))));

    view.add(uif::div("z-section-label").text("系统代理例外 (No Proxy)"))
        .add(uif::div("z-section")
                 .add(uif::div("z-row z-row-stacked")
                          .add(uif::div("z-row-sub").text("每行一个主机/域名/IP，启用系统代理时这些目标将绕过代理直连"))
                          .add(uif::textarea("z-textarea")
                                   .attr(uif::Attr::Rows, "6")
                                   .attr(uif::Attr::Placeholder, "*.local\n192.168.0.0/16\nintranet.corp")
                                   .value(state.no_proxy_text.read())
                                   .on_input([cell = state.no_proxy_text](const uif::Event& e) { cell.write(e.value); })))
                 .add(uif::div("z-row z-row-button-bar")
                          .add(uif::div("z-row-sub").text(no_proxy_status))
                          .add(inline_button("保存", [tasks, text = state.no_proxy_text](const uif::Event&) {
                              // The text is peeked when the save is started and not captured at
                              // render time, so the latest edits are included. Progress and
                              // outcome appear in the status line beside the button.
                              launch_with_status(tasks.cells.no_proxy_status, "保存中…",
                                                 [&] { return spawn_save_no_proxy(tasks, text.peek()); });
                          }))));

    uif::Node about_label = uif::div("z-section-label").text("关于");
    if (update_dot_shown(update)) about_label.add(uif::span("z-update-dot inline"));
    view.add(std::move(about_label))
        .add(about_section(update, tasks.services, tasks.cells.update_mirror, updates));

    view.add(uif::button("z-section-label z-section-toggle")
                 .text(advanced ? "高级 ▾" : "高级 ▸")
                 .on_click([cell = state.settings_advanced_open](const uif::Event&) { cell.write(!cell.peek()); }));
    // The advanced rows are built only while the section is open.
    if (advanced) {
        uif::Node helper = row("辅助工具", model.has_status ? "已运行" : "未运行");
        // has_status serves as the sign that the helper is running: without a status the row says
        // so and offers the installation, and with one the button is left out.
        if (!model.has_status) helper.add(inline_button("安装", install_helper_handler(tasks)));
        view.add(uif::div("z-section")
                     .add(std::move(helper))
                     .add(row("运行模式", fmt::format("{} · 活跃 {} · Fake DNS {}", model.run_mode,
                                                      model.active_connections, model.fake_dns_count))));
    }
    return view;
}

}  // namespace desktop::views
