// TUN mode: the device and its engine, the upstream, the split routes, the tunnel DNS and the
// route monitor; "start_tun", "stop_tun", "network_changed" and the clean-up after a client.

#include <net/if.h>

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_value.hpp"
#include "commands.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_dns.hpp"
#include "log_targets.hpp"

namespace desktop_helper {
namespace {

namespace platform = helper_service::platform;


// Brings TUN mode up and down on a shared HelperState. start_tun first makes sure that a device
// and an engine exist, then installs the split routes, then the DNS, and sets the two installed
// flags once both have succeeded. refresh_preferred_interface stores the current default route,
// which preferred_upstream hands back for the route setup and which the engines receive as an
// interface name. handle_network_changed and route_monitor_event build on it to keep the routes
// current while TUN mode is on. Teardown runs the other way round: monitor, DNS, routes, engine,
// device.
std::string optional_text(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

platform::TunLink tun_link(const platform::TunDevice& device) {
    return platform::TunLink{device.name(), device.interface_index()};
}

// The three fields describe one route and are cleared together. With them empty, the next route
// that refresh_preferred_interface finds counts as a change and is passed to the engines again.
void clear_preferred_upstream(HelperState& state) {
    state.preferred_interface.reset();
    state.preferred_interface_index.reset();
    state.preferred_gateway.reset();
}

HelperResponse no_upstream_failure() {
    return HelperResponse::failure(
        "Failed to configure TUN routes: no upstream interface (the machine has no usable IPv4 default route)");
}

// The engine and device that "start_tun" prepares; nothing of the state changes on failure
// (a new device is closed again).
HelperResponse prepare_tun_runtime(HelperState& state) {
    LOG_INFO(kLogTarget, "ensure tun runtime config_dir={}", common::log::quoted(state.config_dir));
    // The directory was checked by the request path; the helper never creates it.
    auto device = platform::TunDevice::open(platform::ChangeJournal::system());
    if (!device) return HelperResponse::failure(fmt::format("Failed to open TUN device: {}", device.error().what()));
    LOG_INFO(kLogTarget, "opened tun device name={}", (*device)->name());
    // Without an upstream the split routes would send the engine's own connections back into
    // the device: no engine is started and the new device goes again.
    auto upstream = (*device)->default_route();
    // The lookup has two layers: an error, or a success that may hold no route. Only a success
    // without a route ends the start here; after an error the start goes on, and start_tun decides
    // later whether there is an upstream.
    if (upstream && !*upstream) return no_upstream_failure();
    auto io = (*device)->stack_config();
    if (!io) return HelperResponse::failure(fmt::format("Failed to configure TUN IO: {}", io.error().what()));

    vpn_stack::Config config;
    // Read-only: the helper runs as root and must not create or migrate the user's store.
    config.routing.kind = vpn_stack::RoutingMode::Database{.read_only = true};
    config.config_dir = state.config_dir;
    config.tun = std::move(io->tun);
    config.tun_enabled = io->tun_enabled;
    // A loopback listener on a port of the system's choosing, for the latency tests only.
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.http_proxy_enabled = true;
    auto engine = vpn_stack::vpn_start(std::move(config));
    // The state has not been touched yet, so an engine and device from before stay as they were
    // when the new engine fails to start.
    if (!engine) {
        (*device)->stop_reading();
        return HelperResponse::failure(fmt::format("Failed to start the TUN engine: {}", engine.error().what()));
    }

    // The old device first, so that the old engine's reader returns; then the old engine.
    if (state.tun_device) state.tun_device->stop_reading();
    state.tun_device = std::move(*device);
    state.tun_stack.reset();
    state.tun_stack.emplace(std::move(*engine));

    // Has to follow the assignments above, because it asks the device in the state and informs the
    // engine in the state. An error is only logged here, as start_tun refreshes again before it
    // installs routes.
    if (auto refreshed = refresh_preferred_interface(state); !refreshed) {
        LOG_WARN(kLogTarget, "failed to resolve default interface: {}", refreshed.error().what());
        command_line(fmt::format("failed to resolve default interface: {}", refreshed.error().what()));
    }
    LOG_INFO(kLogTarget, "tun runtime ready tun={}", state.tun_device->name());
    command_line(fmt::format("TUN {} prepared", state.tun_device->name()));
    return HelperResponse::success("prepared");
}

// The route monitor, once the routes are in place; TUN mode runs on without one.
void start_route_monitor(HelperState& state) {
    if (state.route_monitor) return;
    const std::string& name = state.tun_device->name();
    const unsigned index = ::if_nametoindex(name.c_str());
    // if_nametoindex returns 0 when no interface has that name; 0 is never a valid index.
    if (index == 0) {
        LOG_WARN(kLogTarget, "route monitor: cannot resolve interface index for {}, skipping monitor", name);
        return;
    }
    auto monitor = platform::RouteMonitor::start(index, on_route_monitor_event);
    if (!monitor) {
        LOG_WARN(kLogTarget, "route monitor failed to start: {}", monitor.error().what());
        return;
    }
    LOG_INFO(kLogTarget, "route monitor started tun={} tun_if_index={}", name, index);
    state.route_monitor = std::move(*monitor);
}

// The engine first (its reader stopped), then the device.
void release_tun_engine(HelperState& state) {
    // Does nothing without an engine, so a repeated teardown does no harm. The device stays in the
    // state, and the caller resets it afterwards.
    if (state.tun_stack) {
        state.tun_stack->set_preferred_interface(std::nullopt);
        if (state.tun_device) state.tun_device->stop_reading();
        state.tun_stack.reset();
    }
}

}  // namespace

// Prefix, text and newline are joined first and go out in a single fwrite, so that lines from
// different threads don't mix in the middle.
void command_line(const std::string& line) {
    const std::string text = fmt::format("{}{}\n", kCommandLinePrefix, line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The first field follows routes_installed, not the engine: a device that is prepared but has no
// routes yet is reported by name, though not as running.
HelperStatus HelperState::status() const {
    return HelperStatus{routes_installed, proxy_stack.has_value(), system_proxy_enabled,
                        tun_device ? std::optional<std::string>(tun_device->name()) : std::nullopt};
}

// Name and index are both required, while the gateway may be missing. A stored name and index
// without a gateway give a route with an empty gateway; a name without an index gives nullopt.
std::optional<platform::DefaultRoute> HelperState::preferred_upstream() const {
    if (!preferred_interface || !preferred_interface_index) return std::nullopt;
    return platform::DefaultRoute{*preferred_interface, *preferred_interface_index, preferred_gateway};
}

// The status is read at the moment of the call, so callers update the flags before they build the
// reply.
HelperResponse status_response(const HelperState& state, std::string message) {
    return HelperResponse::success(std::move(message)).with_status(state.status());
}

// Returns true only when a different route was found and stored. False means no device, no default
// route or the same route as before; an error means that the lookup itself failed.
common::Result<bool> refresh_preferred_interface(HelperState& state) {
    if (!state.tun_device) return false;
    auto found = state.tun_device->default_route();
    if (!found) return std::unexpected(found.error());
    // Without a default route the stored values stay, so preferred_upstream goes on returning the
    // last known one.
    if (!*found) return false;
    const platform::DefaultRoute& route = **found;
    const std::optional<std::string> interface = route.interface;
    const std::optional<std::uint32_t> index = route.interface_index;
    // All three parts count: the same interface and index with another gateway is a change too,
    // and the scoped route must then be set up again.
    if (interface == state.preferred_interface && index == state.preferred_interface_index &&
        route.gateway == state.preferred_gateway) {
        return false;
    }
    // Logged before the fields are overwritten, since the old values are read from the state.
    LOG_INFO(kLogTarget,
             "preferred outbound route changed old_interface={} old_index={} old_gateway={} new_interface={} "
             "new_index={} new_gateway={} tun={}",
             optional_text(state.preferred_interface), optional_text(state.preferred_interface_index),
             optional_text(state.preferred_gateway), optional_text(interface), optional_text(index),
             optional_text(route.gateway), state.tun_device->name());
    command_line(fmt::format("preferred outbound route interface={} index={} gateway={}", optional_text(interface),
                             optional_text(index), optional_text(route.gateway)));
    state.preferred_interface = interface;
    state.preferred_interface_index = index;
    state.preferred_gateway = route.gateway;
    if (state.tun_stack) state.tun_stack->set_preferred_interface(interface);
    if (state.proxy_stack) state.proxy_stack->set_preferred_interface(interface);
    return true;
}

// Prepares the runtime if needed, then installs routes and DNS. Calling it again with the routes
// in place is a success that changes nothing. After a route or DNS failure the prepared device and
// engine stay in the state, so the next attempt skips the preparation.
HelperResponse start_tun(HelperState& state) {
    bool prepared_now = false;
    if (!state.tun_stack || !state.tun_device) {
        HelperResponse prepared = prepare_tun_runtime(state);
        if (!prepared.ok) return prepared;
        prepared_now = true;
    }
    if (state.routes_installed) return status_response(state, "TUN routes are already installed");

    // Repeated even though the preparation refreshes as well: the runtime may come from an earlier
    // call, and the default route may have changed since.
    if (auto refreshed = refresh_preferred_interface(state); !refreshed) {
        command_line(fmt::format("failed to refresh default interface: {}", refreshed.error().what()));
    }
    if (!state.tun_device) return HelperResponse::failure("TUN device is not prepared");
    const std::string name = state.tun_device->name();
    LOG_INFO(kLogTarget, "setup routes tun={} preferred_interface={} preferred_gateway={}", name,
             optional_text(state.preferred_interface), optional_text(state.preferred_gateway));

    const auto upstream = state.preferred_upstream();
    // stop_tun_runtime takes effect here because routes_installed is still false at this point.
    if (!upstream) {
        // The upstream went away since: install nothing, and take back what this call prepared.
        if (prepared_now) stop_tun_runtime(state);
        return no_upstream_failure();
    }
    if (auto routes = state.tun_device->setup_routes_with_scoped_route(upstream); !routes) {
        return HelperResponse::failure(fmt::format("Failed to configure TUN routes: {}", routes.error().what()));
    }
    LOG_INFO(kLogTarget, "setup DNS tun={}", name);
    // DNS comes after the routes, so a failure here has to take the routes back; both flags are
    // then still false, and the state reads as not installed.
    if (auto dns = platform::system_dns::set_for_tun(state.tun_dns_backend.get(), tun_link(*state.tun_device)); !dns) {
        (void)state.tun_device->restore_routes();
        return HelperResponse::failure(fmt::format("Failed to configure system DNS: {}", dns.error().what()));
    }
    // Set before the monitor starts, because route_monitor_event ignores events while
    // routes_installed is false.
    state.routes_installed = true;
    state.dns_installed = true;
    start_route_monitor(state);
    return status_response(state, fmt::format("TUN routes and DNS installed on {}", name));
}

// Succeeds whether or not routes are installed. Without routes it still releases a runtime that
// was prepared and left in the state.
HelperResponse stop_tun(HelperState& state) {
    if (!state.routes_installed) {
        stop_tun_runtime(state);
        return status_response(state, "TUN routes are not installed");
    }
    // Stopped before the routes go, so that it does not react to their removal.
    state.route_monitor.reset();
    if (state.tun_device) {
        // DNS goes back before the routes, the reverse of start_tun. The results of both steps are
        // dropped, so a failure in one doesn't keep the rest from running.
        if (state.dns_installed) {
            (void)platform::system_dns::restore_for_tun(state.tun_dns_backend.get(), tun_link(*state.tun_device));
        }
        (void)state.tun_device->restore_routes();
    }
    // Must be cleared before stop_tun_runtime, which returns at once while routes_installed is
    // true and would leave engine and device in place.
    state.routes_installed = false;
    state.dns_installed = false;
    stop_tun_runtime(state);
    return status_response(state, "TUN routes and DNS restored");
}

// Refuses to act while routes are installed, so callers take those down and clear the flag first.
// The proxy engine keeps running and only loses its preferred interface.
void stop_tun_runtime(HelperState& state) {
    if (state.routes_installed) return;
    release_tun_engine(state);
    // Closing the device removes any routes it still records.
    state.tun_device.reset();
    clear_preferred_upstream(state);
    if (state.proxy_stack) state.proxy_stack->set_preferred_interface(std::nullopt);
}

// A failed lookup ends the call before either engine is notified. Otherwise both are told, even
// when the default route is the same as before; only the route setup depends on a change.
HelperResponse handle_network_changed(HelperState& state) {
    auto refreshed = refresh_preferred_interface(state);
    if (!refreshed) return HelperResponse::failure(refreshed.error().what()).with_status(state.status());
    if (*refreshed && state.routes_installed && state.tun_device) {
        if (auto routes = state.tun_device->setup_routes_with_scoped_route(state.preferred_upstream()); !routes) {
            return HelperResponse::failure(
                       fmt::format("Failed to refresh scoped TUN routes: {}", routes.error().what()))
                .with_status(state.status());
        }
    }
    if (state.tun_stack) state.tun_stack->network_changed();
    if (state.proxy_stack) state.proxy_stack->network_changed();
    return status_response(state, "Network environment refreshed");
}

// Unlike handle_network_changed, this sets the routes again on each event, even with an unchanged
// upstream. If the refresh fails, it carries on with the stored one. There is no caller to answer,
// so failures are only logged.
void route_monitor_event(HelperState& state, const platform::DefaultRouteEvent&) {
    if (!state.routes_installed) return;
    if (auto refreshed = refresh_preferred_interface(state); !refreshed) {
        LOG_WARN(kLogTarget, "route monitor: refresh preferred interface failed: {}", refreshed.error().what());
    }
    if (!state.tun_device) return;
    const auto upstream = state.preferred_upstream();
    LOG_INFO(kLogTarget, "route monitor: re-asserting split routes tun={} preferred={}", state.tun_device->name(),
             platform::debug_string(upstream));
    if (auto routes = state.tun_device->setup_routes_with_scoped_route(upstream); !routes) {
        LOG_WARN(kLogTarget, "route monitor: failed to re-assert routes: {}", routes.error().what());
    }
}

// Takes down whatever the client left, each step guarded by its own flag or pointer, so it also
// works on a state that is only partly set up. The system proxy is switched off before the proxy
// engine is destroyed, so that programs aren't sent to a listener that is gone.
void clean_up_after_client(HelperState& state) {
    if (state.system_proxy_enabled) {
        (void)platform::system_proxy::set_enabled(state.system_proxy_backend.get(), false, {});
        state.system_proxy_enabled = false;
    }
    state.route_monitor.reset();
    if (state.tun_device) {
        if (state.dns_installed) {
            (void)platform::system_dns::restore_for_tun(state.tun_dns_backend.get(), tun_link(*state.tun_device));
        }
        if (state.routes_installed) (void)state.tun_device->restore_routes();
    }
    if (state.proxy_stack) state.proxy_stack->set_preferred_interface(std::nullopt);
    state.routes_installed = false;
    state.dns_installed = false;
    release_tun_engine(state);
    state.proxy_stack.reset();
    state.tun_device.reset();
    clear_preferred_upstream(state);
}

}  // namespace desktop_helper
