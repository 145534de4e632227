/*
 * Turns clicks on the mode switches into background tasks. Every handler holds its own copy of the
 * task context and hands it to a spawn function on each click. The connect button and the TUN
 * switch go through launch_with_status, so the user sees progress or a start failure; the other
 * handlers discard the start result.
 */
#include "desktop/tasks/mode_handlers.hpp"

#include "desktop/tasks/configuration_tasks.hpp"
#include "desktop/tasks/connection_tasks.hpp"

namespace desktop {

ui_framework::Handler status_button_handler(UiTaskContext context, bool connected) {
    // connected is fixed when the handler is built, so the text and the task chosen here agree.
    return [context = std::move(context), connected](const ui_framework::Event&) {
        launch_with_status(context.cells.status_text, connected ? "断开中…" : "连接中…",
                           [&] { return connected ? spawn_disconnect(context) : spawn_connect(context); });
    };
}

ui_framework::Handler tun_switch_handler(UiTaskContext context, bool tun_running) {
    return [context = std::move(context), tun_running](const ui_framework::Event&) {
        launch_with_status(context.cells.status_text, tun_running ? "Stopping TUN mode..." : "Starting TUN mode...",
                           [&] { return spawn_tun_toggle(context, tun_running); });
    };
}

// The switches without a status cell drop a thread that can't start: the switch keeps its
// state, so the user can simply click again.
ui_framework::Handler system_proxy_switch_handler(UiTaskContext context) {
    // The cell is read at click time, so one handler serves both directions.
    return [context = std::move(context)](const ui_framework::Event&) {
        (void)spawn_system_proxy(context, !context.cells.system_proxy_on.peek());
    };
}

ui_framework::Handler launch_at_login_switch_handler(UiTaskContext context) {
    return [context = std::move(context)](const ui_framework::Event&) {
        (void)spawn_autostart(context, !context.cells.launch_at_login.peek());
    };
}

ui_framework::Handler install_helper_handler(UiTaskContext context) {
    return [context = std::move(context)](const ui_framework::Event&) { (void)spawn_install_helper(context); };
}

}  // namespace desktop
