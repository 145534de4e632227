#pragma once
// The desktop core's start-up: between the shell's call and the moment the window's event
// loop takes over. Also the start-up log that the shell and the core both append to.

#include <filesystem>
#include <string_view>

#include "desktop/model/services.hpp"
#include "desktop/ui_framework/root.hpp"
#include "desktop/ui_framework/webkit_host.hpp"

namespace desktop {

// "shell-startup.log" in the configuration directory: one line per start-up event, from the
// shell and from the core, so one file shows the whole start-up of a process.
inline constexpr std::string_view kStartupLogFile = "shell-startup.log";

// Appends one ready-made line to the start-up log: the configuration directory is created
// when missing (0700), the file is opened once for appending and created when missing; it is
// never truncated. Every failure is silent.
void append_startup_line(const std::filesystem::path& config_dir, std::string_view line);

// The core's line: seconds and nanoseconds since the Unix epoch, "[desktop-core]", the
// message.
void append_startup_log(const std::filesystem::path& config_dir, std::string_view message);

// The main window as the toolkit gets it.
ui_framework::WindowOptions main_window_options();

// The stale window state in the temporary directory; gone after start-up.
inline constexpr std::string_view kWindowStateFile = "window-state.json";

// What the user interface shares, built as start-up builds it: the stale window state
// removed, the ignored update versions read, the "zev-update-check" thread started (the
// process ends when it cannot start), and the store's in-process "snapshot" deciding
// `has_profiles_at_start`.
DesktopServices start_desktop_services(const std::filesystem::path& config_dir);

// Called once with the new main window: logs it, shows it and gives it the focus.
void on_window_created(GtkWindow* window, const std::filesystem::path& config_dir);

// The whole start-up, then the window's event loop until the application is asked to quit.
// Returns the exit status: 0, or 1 when the display cannot be opened.
int run_app_with_config_dir(std::filesystem::path config_dir);
// The same in the default configuration directory.
int run_app();

// Ends the window's event loop: `run_app_with_config_dir` then returns 0. Main thread.
void quit_app();

}  // namespace desktop
