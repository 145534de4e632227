#pragma once
// What the helper runs for its client, behind the one state lock, and the rules that guard
// the client's configuration directory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper/core/client_files.hpp"
#include "helper_service/platform/route_monitor.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_device.hpp"
#include "helper_service/platform/tun_dns.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace desktop_helper {

struct HelperState {
    // The directory both engines read their store from.
    std::string config_dir;
    // The engine on the TUN device.
    std::optional<vpn_stack::VpnStack> tun_stack;
    // The engine behind the system proxy, its listener on 127.0.0.1:1289.
    std::optional<vpn_stack::VpnStack> proxy_stack;
    std::unique_ptr<helper_service::platform::TunDevice> tun_device;
    // The upstream the engines' sockets leave through; the three are written together.
    std::optional<std::string> preferred_interface;
    std::optional<std::string> preferred_gateway;
    std::optional<std::uint32_t> preferred_interface_index;
    std::unique_ptr<helper_service::platform::RouteMonitor> route_monitor;
    // The split routes and the tunnel DNS, set together once both are in place.
    bool routes_installed = false;
    bool dns_installed = false;
    // The desktop's proxy points at the local proxy engine.
    bool system_proxy_enabled = false;
    // Where the desktop proxy and the tunnel DNS are changed, chosen when the state is made:
    // the client user's desktop proxy settings (none without a desktop session for it) and
    // systemd-resolved when it runs, else /etc/resolv.conf.
    std::shared_ptr<helper_service::platform::SystemProxyBackend> system_proxy_backend;
    std::shared_ptr<helper_service::platform::TunDnsBackend> tun_dns_backend;

    // Whether an engine or the TUN device exists; while one does the configuration
    // directory can't change.
    bool runtime_present() const { return tun_stack || proxy_stack || tun_device; }

    HelperStatus status() const;
    // The recorded upstream, when its interface and index are both known.
    std::optional<helper_service::platform::DefaultRoute> preferred_upstream() const;
};

// The reply of "ping" and "status": success with the state's status.
HelperResponse status_response(const HelperState& state, std::string message);

// The client this process serves (one per process), taken from the socket's credentials
// when it is accepted. Every configuration directory must belong to its uid and is opened
// with its permissions, and so is every store the engines read (client_files.hpp); before
// it is set no request gets past the directory check. The desktop proxy changed for it is
// that user's own, unless the service chose other proxy settings (`use_proxy_settings_at`).
void set_client_identity(const ClientIdentity& client);
// The same with the uid alone (the gid the same number, no further groups); for tests.
void set_client_identity(uid_t uid);

// Tests and development: the desktop proxy settings live in GSettings' keyfile store under
// `dir` instead of the client user's own settings. Called before the client is accepted.
void use_proxy_settings_at(const std::filesystem::path& dir);

// A client's configuration directory, checked before any use as the client: absolute, no
// ".." component, every component reached without following a symlink, existing, a
// directory, owned by the client's uid. Answers the path with "." components, doubled and
// trailing slashes removed. The helper never creates it.
common::Result<std::filesystem::path> validate_config_dir(std::string_view path, const ClientIdentity& client);

// Whether two directory texts name the same path component by component (a trailing slash,
// doubled slashes and "." components make no difference).
bool same_directory(std::string_view a, std::string_view b);

}  // namespace desktop_helper
