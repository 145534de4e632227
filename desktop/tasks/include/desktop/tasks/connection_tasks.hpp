#pragma once
// The tasks that start, stop and watch the connection. Each `*_job` is the body that runs on
// the task thread; each `spawn_*` starts it through `spawn_ui_task` and returns the system's
// error text when the thread can't start.

#include <chrono>

#include "common/error.hpp"
#include "desktop/tasks/task_context.hpp"

namespace desktop {

// Once, at the root view's first render: the model, the diagnostics, the connected flag and
// whether launch at login is on.
void initial_ui_load_job(const UiTaskContext& context);
common::Result<void> spawn_initial_ui_load(UiTaskContext context);

// Keeps the runtime state and the diagnostics current, about once a second while connected
// and the window visible; no request otherwise. Replies taken before a disconnect or a newer
// connect (a new `DesktopServices::generation`) are dropped. Ends only when the clock stops.
void runtime_poll_job(const UiTaskContext& context);
common::Result<void> spawn_runtime_poll(UiTaskContext context);

// Copies the shared update state into `update_mirror` every 2 s when it changed. Ends only
// when the clock stops.
void update_mirror_job(const UiTaskContext& context);
common::Result<void> spawn_update_mirror(UiTaskContext context);

inline constexpr std::chrono::milliseconds kPollIdlePeriod{200};
inline constexpr std::chrono::milliseconds kPollPeriod{1000};
inline constexpr std::chrono::milliseconds kUpdateMirrorPeriod{2000};

// Installs the helper, then starts a new connection generation and the modes of
// "connection_pref.json"; results in `status_text`.
void connect_job(const UiTaskContext& context);
common::Result<void> spawn_connect(UiTaskContext context);

// Starts a new connection generation, records the modes that were on (in a configuration
// directory created 0700 when missing), then turns them off; results in `status_text`.
void disconnect_job(const UiTaskContext& context);
common::Result<void> spawn_disconnect(UiTaskContext context);

// Stops TUN when `running` (as the handler read it), else starts it; results in `status_text`.
// A switch that succeeds starts a new connection generation; a start sets the connected flag.
void tun_toggle_job(const UiTaskContext& context, bool running);
common::Result<void> spawn_tun_toggle(UiTaskContext context, bool running);

// Sets the system proxy to `wanted`; on success `system_proxy_on` follows and a new connection
// generation starts, with the connected flag set when it was turned on.
void system_proxy_job(const UiTaskContext& context, bool wanted);
common::Result<void> spawn_system_proxy(UiTaskContext context, bool wanted);

// Installs the helper whatever the outcome, then refreshes the model.
void install_helper_job(const UiTaskContext& context);
common::Result<void> spawn_install_helper(UiTaskContext context);

}  // namespace desktop
