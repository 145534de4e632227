// The entry of TarvoShell: the first start-up lines, the configuration directory, the status
// item and the window activation scheduled on the main loop, then the desktop core, which
// runs that loop until the application is asked to quit.

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "desktop/core/startup.hpp"
#include "desktop/core/zev_desktop.h"
#include "desktop/ui_framework/webkit_host.hpp"
#include "shell/app/shell_log.hpp"
#include "shell/app/status_item.hpp"
#include "shell/app/window_activation.hpp"

namespace {

constexpr std::string_view kLoadedMessage = "executable loaded before main";

// Runs once, before main: the first line of the process in the start-up log.
__attribute__((constructor)) void shell_load_constructor() {
    shell::write_shell_log(shell::kConstructorTag, kLoadedMessage);
}

std::filesystem::path own_executable(const char* argv0) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(argv0 != nullptr ? argv0 : "") : path;
}

gboolean quit_on_signal(gpointer) {
    desktop::quit_app();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const char* executable = argc > 0 && argv[0] != nullptr ? argv[0] : "<nil>";
    shell::append_shell_log(
        fmt::format("main entered bundle={} executable={}", shell::kBundleIdentifier, executable));

    const std::filesystem::path config_dir = shell::shared_config_directory_path();
    shell::append_shell_log("config dir " + config_dir.string());

    // A termination request ends the event loop, so the process leaves as after Quit.
    g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
    g_unix_signal_add(SIGINT, quit_on_signal, nullptr);

    const auto icon_dir = shell::installed_icon_dir(own_executable(argc > 0 ? argv[0] : nullptr));
    desktop::ui_framework::WebKitHost::post_to_main_after(shell::kStatusItemDelay,
                                                          [icon_dir] { shell::create_status_item(icon_dir); });
    shell::start_window_activation(shell::main_loop_timer(), shell::show_app_windows);

    shell::append_shell_log("calling zev_desktop_run");
    const int status = zev_desktop_run(config_dir.c_str());
    shell::append_shell_log(fmt::format("zev_desktop_run returned {}", status));
    if (status == 0) {
        return 0;
    }
    std::fprintf(stderr, "zev_desktop_run exited with code %d\n", status);
    std::exit(status);
}
