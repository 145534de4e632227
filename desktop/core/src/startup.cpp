/*
 * Runs the desktop application from launch to exit, noting stages in the start-up log. The shared
 * services come first, then GTK, the window and the user interface's root; the GTK loop runs until
 * quit_app ends it. Because the services precede GTK, the update thread is already running when
 * the display turns out to be unavailable. An atomic flag carries a quit that arrives before the
 * loop exists.
 */
#include "desktop/core/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "common/fatal.hpp"
#include "desktop/helper_client/tun_client.hpp"
#include "desktop/services/update_state.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/views/root_view.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "vpn_config/database/database.hpp"

namespace desktop {

namespace {

constexpr const char* kLogTarget = "desktop::core";

// A quit asked for before the event loop turns (a signal during start-up) ends it at once.
std::atomic<bool> quit_requested{false};

// The user interface's root; its mount is a line of the start-up log.
ui_framework::Root::Component root_component() {
    return views::root_view_with({.on_mounted = [](const DesktopServices& services) {
        append_startup_log(services.config_dir, "root view mounted");
    }});
}

bool has_profiles(const std::filesystem::path& config_dir) {
    const auto reply =
        desktop_config_service::handle_request(config_dir, HelperRequest{HelperRequest::Snapshot{}});
    // No reply, a refused request, an absent list and an empty list all count as having no
    // profiles.
    return reply && reply->ok && reply->profiles && !reply->profiles->empty();
}

}  // namespace

void append_startup_line(const std::filesystem::path& config_dir, std::string_view line) {
    // When the directory can't be created the line is dropped.
    if (!vpn_config::create_private_dirs(config_dir)) {
        return;
    }
    const auto path = config_dir / kStartupLogFile;
    // Appending only: a log that exists keeps every earlier line, whatever failed before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    // A write may take just part of the line, so the loop drops what was written and goes on with
    // the rest. An interrupted call is repeated; other errors give up.
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void append_startup_log(const std::filesystem::path& config_dir, std::string_view message) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The remainder is printed with nine digits, so 42 ns reads ".000000042" and not ".42".
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    append_startup_line(config_dir,
                        fmt::format("{}.{:09} [desktop-core] {}\n", seconds.count(), nanos.count(), message));
}

ui_framework::WindowOptions main_window_options() {
    return {
        .title = "Zev VPN",
        .width = 1180,
        .height = 760,
        .min_width = 920,
        .min_height = 620,
        .hide_on_close = true,
        .plain_titlebar = true,
    };
}

DesktopServices start_desktop_services(const std::filesystem::path& config_dir) {
    std::error_code ignored;
    // A missing file is no error, and a failed removal does not stop the start-up.
    std::filesystem::remove(std::filesystem::path(g_get_tmp_dir()) / kWindowStateFile, ignored);

    auto update = std::make_shared<SharedUpdateState>(initial_update_state(config_dir));
    if (auto started = spawn_update_check(manifest_location(), update); !started) {
        common::fatal(kLogTarget, "spawn zev-update-check thread");
    }

    DesktopServices services;
    services.config_dir = config_dir;
    // Moved from here on, so the update thread has to be given its state before this.
    services.update = std::move(update);
    services.client = std::make_shared<TunHelperClient>(config_dir);
    services.has_profiles_at_start = has_profiles(config_dir);
    return services;
}

void on_window_created(GtkWindow* window, const std::filesystem::path& config_dir) {
    append_startup_log(config_dir, "native window created");
    gtk_widget_show_all(GTK_WIDGET(window));
    // The native window exists once the widget has been shown, hence the order. An iconified
    // window is left alone and not brought to the front.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    const bool iconified =
        native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (!iconified && gtk_widget_get_visible(GTK_WIDGET(window))) {
        gtk_window_present(window);
    }
}

int run_app_with_config_dir(std::filesystem::path config_dir) {
    std::fputs("Zev VPN desktop starting up...\n", stderr);
    append_startup_log(config_dir, "run_app_with_config_dir entered");
    append_startup_log(config_dir, "launching the user interface");

    const ui_framework::WindowOptions window = main_window_options();
    DesktopServices services = start_desktop_services(config_dir);

    // Unlike gtk_init, this returns on failure instead of ending the process, so the reason can
    // still be logged.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Zev VPN: cannot open the display; the window cannot be shown\n", stderr);
        append_startup_log(config_dir, "cannot open the display");
        return 1;
    }
    auto host = ui_framework::WebKitHost::create(window);
    on_window_created(host->window(), config_dir);
    auto root = ui_framework::Root::create(std::move(services), root_component(), host->root_options());
    // Both handlers refer to the local root, so they are set before start and must not run after
    // root.reset() has emptied it.
    host->set_message_handler([&root](std::string_view message) { root->handle_page_message(message); });
    host->set_page_reset_handler([&root] { root->remount(); });
    root->start();

    // gtk_main_quit can't end a loop that has not started, so an earlier quit is seen here through
    // the flag.
    if (!quit_requested.load()) {
        gtk_main();
    }

    // The root was built with options from the host, so it is ended and destroyed while the host
    // still exists.
    root->end();
    root.reset();
    host.reset();
    return 0;
}

int run_app() {
    auto dir = vpn_config::default_config_dir();
    // Without a default directory the current one is used.
    return run_app_with_config_dir(dir ? *dir : std::filesystem::path("."));
}

void quit_app() {
    // Stored before the loop is checked, so a quit during start-up is kept for
    // run_app_with_config_dir; gtk_main_quit is called just when a loop is running.
    quit_requested.store(true);
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

}  // namespace desktop
