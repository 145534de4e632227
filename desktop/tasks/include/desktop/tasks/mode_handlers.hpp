#pragma once
// The handlers of the status button and of the settings rows that switch the connection
// modes, launch at login and the helper. A view makes each handler when it renders, with the
// values it shows; the handler runs on the main thread, writes at most a progress text and
// starts one task.

#include "desktop/tasks/task_context.hpp"
#include "desktop/ui_framework/node.hpp"

namespace desktop {

// `connected`: the status card's state of that render (system proxy enabled or TUN running).
// "断开中…" and "disconnect" when connected, else "连接中…" and "connect".
ui_framework::Handler status_button_handler(UiTaskContext context, bool connected);

// `tun_running`: the model's TUN flag of that render.
ui_framework::Handler tun_switch_handler(UiTaskContext context, bool tun_running);

// Read `system_proxy_on` at click time and ask for its negation.
ui_framework::Handler system_proxy_switch_handler(UiTaskContext context);

// Read `launch_at_login` at click time and ask for its negation.
ui_framework::Handler launch_at_login_switch_handler(UiTaskContext context);

// The helper's "安装" button.
ui_framework::Handler install_helper_handler(UiTaskContext context);

}  // namespace desktop
