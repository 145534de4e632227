#pragma once
// `RootView`, the one component the UI framework knows: it owns the window's UI state, starts
// the window's background tasks once and renders the whole window on every change.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/services.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui_framework/root.hpp"
#include "desktop/views/connections_list.hpp"
#include "desktop/views/import_modal.hpp"
#include "desktop/views/logs_tab.hpp"
#include "desktop/views/rule_modals.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// What the window's buttons start: the background tasks in the application, recorders in
// tests. Run on the UI thread; they never wait.
struct WindowActions {
    // The status button, with the connected state of the render.
    std::function<void(bool connected)> toggle_connection;
    // The import button and the Surge profile buttons, after the URL cell was written.
    std::function<void()> import_profile;
    std::function<void(std::string_view text)> copy_text;
    // The connections list's "刷新".
    std::function<void()> refresh_diagnostics;
    // Runs a script in the page.
    std::function<void(std::string script)> run_script;
};

// Everything a render of the window reads: the cells, and what the window keeps beside them.
struct WindowView {
    bool has_profiles_at_start = false;
    WindowState state;
    ui::StatusPageCells status;
    WindowActions actions;
    // Computed the first time the import dialog is rendered, then kept.
    std::function<std::vector<SurgeProfileEntry>()> list_surge_profiles;
    std::shared_ptr<std::optional<std::vector<SurgeProfileEntry>>> surge_profiles =
        std::make_shared<std::optional<std::vector<SurgeProfileEntry>>>();
    // The helper log the logs tab shows.
    std::shared_ptr<HelperLogTail> helper_log;
    // The order the connections list showed last.
    std::shared_ptr<ConnectionOrder> connection_order = std::make_shared<ConnectionOrder>();
    // Milliseconds since the Unix epoch, read once per render.
    std::function<std::uint64_t()> clock = wall_clock_ms;
    // The cells of the rule dialogs, kept while the panel is closed.
    RuleModalCells rule_modal;
    // What the side panel's handlers start their tasks with.
    UiTaskContext tasks;
    // How the settings' update buttons fetch and install.
    InstallOptions updates;
};

// Renders the window from the view's cells (the render subscribes to what it reads).
std::vector<ui_framework::Node> render_window(const WindowView& view);

// The context the window's tasks and handlers start from: the services and the state's cells.
UiTaskContext window_task_context(const DesktopServices& services, const WindowState& state,
                                  std::shared_ptr<TaskClock> clock = system_task_clock());

// The window's actions wired to the background tasks.
WindowActions window_actions(const UiTaskContext& context);

// Starts "initial-ui-load", "runtime-poll" and "update-mirror". When the first cannot start,
// the model says so in its error (the status page's banner); the others' failures are dropped.
void start_window_tasks(const UiTaskContext& context);

// Puts `text` on the CLIPBOARD selection of the default display; nothing without a display.
void copy_to_clipboard(std::string_view text);

// The root component. Requires `DesktopServices` as the root context.
std::vector<ui_framework::Node> root_view(ui_framework::Render& render);

struct RootViewOptions {
    // What the window's tasks wait on; a test stops its clock to end the endless ones.
    std::shared_ptr<TaskClock> clock = system_task_clock();
    // Called once, at the first render, before the tasks start (the start-up log's line).
    std::function<void(const DesktopServices&)> on_mounted;
    // How the settings' update buttons fetch and install (tests trust their own CA).
    InstallOptions updates;
};

// The root component with those options.
ui_framework::Root::Component root_view_with(RootViewOptions options);

}  // namespace desktop::views
