#pragma once
// The routing-table and interface work of the helper over rtnetlink (libnl-route-3), in the
// network namespace of the calling thread. No program is run for any of it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace helper_service::platform::netlink {

struct NetlinkError {
    enum class Kind { Exists, NotFound, Other };
    Kind kind = Kind::Other;
    std::string message;
};

template <class T>
using NetlinkResult = std::expected<T, NetlinkError>;

// One IPv4 default route of the main table.
struct DefaultRouteEntry {
    unsigned interface_index = 0;
    std::optional<std::string> gateway;
    std::uint32_t metric = 0;
    // "default via 192.0.2.2 dev up-a metric 100", for logs.
    std::string description;
};

// The unicast IPv4 default routes of the main table, lowest metric first (the kernel's order
// of preference); for a multipath route its first hop.
common::Result<std::vector<DefaultRouteEntry>> ipv4_default_routes();

// Gives the interface the IPv4 address (CIDR text), the MTU, and brings it up.
common::Result<void> configure_interface(unsigned interface_index, std::string_view address_cidr, unsigned mtu);

// A device route `destination` (CIDR text) through the interface, scope link, in the main
// table. Adding an existing route is Kind::Exists unless `replace`.
NetlinkResult<void> add_device_route(std::string_view destination, unsigned interface_index, bool replace);
// Deletes the route of `destination` through that interface only; Kind::NotFound when none.
NetlinkResult<void> delete_device_route(std::string_view destination, unsigned interface_index);

// "tun0" for an index, or none when no interface has it (in the caller's namespace).
std::optional<std::string> interface_name(unsigned interface_index);

}  // namespace helper_service::platform::netlink
