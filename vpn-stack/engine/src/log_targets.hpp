#pragma once
// The log targets of this library's files, each defined once: the files may be compiled as
// one unit.

#include <string_view>

namespace vpn_stack {

constexpr std::string_view kHttpProxyLogTarget = "vpn_stack::http_proxy";
constexpr std::string_view kTunLogTarget = "vpn_stack::tun";
constexpr std::string_view kWorkerLogTarget = "vpn_stack::worker";

}  // namespace vpn_stack
