#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

namespace helper_service::platform {

constexpr const char* kRecoveryLogTarget = "desktop_helper::recovery";
constexpr const char* kRouteMonitorLogTarget = "desktop_helper::route_monitor";
constexpr const char* kSystemDnsLogTarget = "desktop_helper::system_dns";
constexpr const char* kSystemProxyLogTarget = "desktop_helper::system_proxy";
constexpr const char* kTunDeviceLogTarget = "desktop_helper::tun::platform";

}  // namespace helper_service::platform
