#pragma once
// The command handlers of the helper core. Each runs under the state lock with the one
// `HelperState`; failures are replies, never errors of the call.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "desktop_helper/core/state.hpp"
#include "helper_service/platform/route_monitor.hpp"

namespace desktop_helper {

// Standard-error lines of the commands start with this.
inline constexpr const char* kCommandLinePrefix = "zev direct TUN helper: ";

// Writes "zev direct TUN helper: {line}\n" to standard error.
void command_line(const std::string& line);

// TUN mode.

// Looks the upstream up again and hands a new one to the engines; true when it changed.
// Without a TUN device, or when no upstream is found, nothing changes.
common::Result<bool> refresh_preferred_interface(HelperState& state);
HelperResponse start_tun(HelperState& state);
HelperResponse stop_tun(HelperState& state);
// Drops the TUN engine and device unless the routes are installed.
void stop_tun_runtime(HelperState& state);
HelperResponse handle_network_changed(HelperState& state);
// What the route monitor does with the state once it holds the lock.
void route_monitor_event(HelperState& state, const helper_service::platform::DefaultRouteEvent& event);

// The local proxy and the engines' diagnostics.

HelperResponse handle_set_system_proxy(HelperState& state, bool enabled);
HelperResponse handle_reload_config(HelperState& state);
HelperResponse handle_traffic_stats(HelperState& state);
HelperResponse handle_connections(HelperState& state);
HelperResponse handle_fake_dns_count(HelperState& state);
HelperResponse handle_fake_dns(HelperState& state);
HelperResponse handle_dns_servers(HelperState& state);
HelperResponse handle_test_proxy_latencies(HelperState& state);

// The client is gone: every change to the machine is undone and both engines stop. Every
// step runs; their errors are ignored.
void clean_up_after_client(HelperState& state);

// The lock the route monitor tries (in lib.cpp, with the state).
void on_route_monitor_event(const helper_service::platform::DefaultRouteEvent& event);

}  // namespace desktop_helper
