#include "desktop/tasks/connection_tasks.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/connection_pref/connection_pref.hpp"
#include "desktop/launch_at_login/launch_at_login.hpp"
#include "vpn_config/database/database.hpp"

namespace desktop {
namespace {

using SetSystemProxy = HelperRequest::SetSystemProxy;

// "{prefix}{first}; {second}…", or the empty text that clears the progress line.
std::string partial_failure_text(std::string_view prefix, const std::vector<std::string>& failures) {
    if (failures.empty()) return {};
    return fmt::format("{}{}", prefix, fmt::join(failures, "; "));
}

void remember_modes(const std::filesystem::path& config_dir, const ConnectionPref& pref) {
    // Best effort: a preference that can't be written leaves the one from before.
    if (!vpn_config::create_private_dirs(config_dir)) return;
    (void)write_connection_pref(config_dir, pref);
}

// The flag first: a poll that notes the new generation then sees the new flag too.
void begin_generation(const DesktopServices& services, bool connected) {
    services.connected->store(connected);
    services.generation->advance();
}

// A mode switched from the settings changes what the helper runs: a poll's replies taken
// before are dropped, as across "connect". Switching one on also opens the poll's gate, so the
// counters and the connections list fill by themselves; only "disconnect" closes it.
void mode_switched(const DesktopServices& services, bool on) {
    if (on) {
        begin_generation(services, true);
    } else {
        services.generation->advance();
    }
}

}  // namespace

void initial_ui_load_job(const UiTaskContext& context) {
    UiModel model = refresh_ui_model(context.services);
    if (model.system_proxy_enabled || model.tun_running) context.services.connected->store(true);
    context.cells.system_proxy_on.write(model.system_proxy_enabled);
    context.cells.ui_model.write(std::move(model));
    context.cells.diagnostics.write(refresh_diagnostics(context.services));
    context.cells.launch_at_login.write(launch_at_login_enabled());
}

void runtime_poll_job(const UiTaskContext& context) {
    const auto& services = context.services;
    TaskClock& clock = *context.clock;
    for (;;) {
        while (!services.connected->load()) {
            if (!clock.sleep_for(kPollIdlePeriod)) return;
        }
        if (!UiVisibleFlag.load(std::memory_order_relaxed)) {
            if (!clock.sleep_for(kPollIdlePeriod)) return;
            continue;
        }
        if (!clock.sleep_for(kPollPeriod)) return;
        // Replies taken before a disconnect or a newer connect must not land after it: the
        // generation is noted before asking, and the writes happen only while it holds.
        const std::uint64_t generation = services.generation->current();
        if (!services.connected->load()) continue;
        const UiModel refreshed = refresh_runtime_state(services, context.cells.ui_model.peek());
        const bool current = services.generation->write_if_current(generation, [&] {
            context.cells.system_proxy_on.write(refreshed.system_proxy_enabled);
            // Only the runtime fields, into the model as it is now: lists that a configuration
            // task wrote since the read above stay.
            context.cells.ui_model.modify([&](UiModel& model) { copy_runtime_state(refreshed, model); });
        });
        if (current) {
            DiagnosticsModel diagnostics = refresh_diagnostics(services);
            services.generation->write_if_current(generation,
                                                  [&] { context.cells.diagnostics.write(std::move(diagnostics)); });
        }
        if (!services.connected->load()) {
            if (!clock.sleep_for(kPollIdlePeriod)) return;
        }
    }
}

void update_mirror_job(const UiTaskContext& context) {
    do {
        UpdateState state = context.services.update->read();
        if (state != context.cells.update_mirror.peek()) context.cells.update_mirror.write(std::move(state));
    } while (context.clock->sleep_for(kUpdateMirrorPeriod));
}

void connect_job(const UiTaskContext& context) {
    const auto& services = context.services;
    if (auto installed = services.client->install_helper(); !installed) {
        context.cells.status_text.write(fmt::format("辅助工具启动失败: {}", installed.error().what()));
        refresh_model(context);
        return;
    }
    begin_generation(services, true);
    const ConnectionPref pref = read_connection_pref(services.config_dir);
    std::vector<std::string> failures;
    // With neither mode chosen the system proxy is still set.
    if (pref.http || !pref.tun) {
        if (auto set = ui_request_checked(services.client, HelperRequest{SetSystemProxy{true}}); !set) {
            failures.push_back(fmt::format("HTTP 代理: {}", set.error().what()));
        } else {
            context.cells.system_proxy_on.write(true);
        }
    }
    if (pref.tun) {
        if (auto started = services.client->start_tun(); !started) {
            failures.push_back(fmt::format("TUN: {}", started.error().what()));
        }
    }
    context.cells.status_text.write(partial_failure_text("部分启动失败: ", failures));
    refresh_model(context);
}

void disconnect_job(const UiTaskContext& context) {
    const auto& services = context.services;
    begin_generation(services, false);
    const UiModel model = context.cells.ui_model.peek();
    const bool proxy = model.system_proxy_enabled;
    const bool tun = model.tun_running;
    // From an idle state the file keeps the modes used last.
    if (proxy || tun) remember_modes(services.config_dir, ConnectionPref{.http = proxy, .tun = tun});
    std::vector<std::string> failures;
    if (tun) {
        if (auto stopped = services.client->stop_tun(); !stopped) {
            failures.push_back(fmt::format("TUN: {}", stopped.error().what()));
        }
    }
    if (proxy) {
        if (auto unset = ui_request_checked(services.client, HelperRequest{SetSystemProxy{false}}); !unset) {
            failures.push_back(fmt::format("HTTP 代理: {}", unset.error().what()));
        } else {
            context.cells.system_proxy_on.write(false);
        }
    }
    context.cells.status_text.write(partial_failure_text("部分断开失败: ", failures));
    refresh_model(context);
}

void tun_toggle_job(const UiTaskContext& context, bool running) {
    const auto& client = context.services.client;
    if (running) {
        auto stopped = client->stop_tun();
        if (stopped) mode_switched(context.services, false);
        context.cells.status_text.write(stopped ? std::string("TUN mode stopped.")
                                                : fmt::format("Failed to stop TUN helper: {}", stopped.error().what()));
    } else {
        auto started = client->start_tun();
        if (started) mode_switched(context.services, true);
        context.cells.status_text.write(
            started ? fmt::format("TUN mode started on {}.", started->device_name.value_or("helper-managed device"))
                    : fmt::format("Failed to start TUN helper: {}", started.error().what()));
    }
    refresh_model(context);
}

void system_proxy_job(const UiTaskContext& context, bool wanted) {
    if (ui_request_checked(context.services.client, HelperRequest{SetSystemProxy{wanted}})) {
        mode_switched(context.services, wanted);
        context.cells.system_proxy_on.write(wanted);
    }
    refresh_model(context);
}

void install_helper_job(const UiTaskContext& context) {
    // Whatever the outcome, the settings show the helper as "status" reports it next.
    (void)context.services.client->install_helper();
    refresh_model(context);
}

common::Result<void> spawn_initial_ui_load(UiTaskContext context) {
    return spawn_ui_task("initial-ui-load", std::move(context), [](UiTaskContext& c) { initial_ui_load_job(c); });
}

common::Result<void> spawn_runtime_poll(UiTaskContext context) {
    return spawn_ui_task("runtime-poll", std::move(context), [](UiTaskContext& c) { runtime_poll_job(c); });
}

common::Result<void> spawn_update_mirror(UiTaskContext context) {
    return spawn_ui_task("update-mirror", std::move(context), [](UiTaskContext& c) { update_mirror_job(c); });
}

common::Result<void> spawn_connect(UiTaskContext context) {
    return spawn_ui_task("connect", std::move(context), [](UiTaskContext& c) { connect_job(c); });
}

common::Result<void> spawn_disconnect(UiTaskContext context) {
    return spawn_ui_task("disconnect", std::move(context), [](UiTaskContext& c) { disconnect_job(c); });
}

common::Result<void> spawn_tun_toggle(UiTaskContext context, bool running) {
    return spawn_ui_task("tun-toggle", std::move(context), [running](UiTaskContext& c) { tun_toggle_job(c, running); });
}

common::Result<void> spawn_system_proxy(UiTaskContext context, bool wanted) {
    return spawn_ui_task("system-proxy", std::move(context), [wanted](UiTaskContext& c) { system_proxy_job(c, wanted); });
}

common::Result<void> spawn_install_helper(UiTaskContext context) {
    return spawn_ui_task("install-helper", std::move(context), [](UiTaskContext& c) { install_helper_job(c); });
}

}  // namespace desktop
