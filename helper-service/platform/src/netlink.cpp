/*
 * Reads the default routes and sets up an interface and its routes over a libnl route socket, with
 * ioctl for the MTU and the up flag. Each operation that needs a socket opens its own and closes
 * it on return, so calls share no state. Callers name an interface by its index. Adding and
 * deleting a route both start from device_route and then differ in scope and flags, and their
 * errors carry a kind that tells an existing or absent route from other failures.
 */
#include "helper_service/platform/netlink.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace helper_service::platform::netlink {
namespace {

// libnl objects are released by libnl's own calls. For addresses and routes that call drops one
// reference, so an address that a route still uses outlives the Addr that parsed it.
struct SockFree {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct AddrPut {
    void operator()(nl_addr* addr) const { nl_addr_put(addr); }
};
struct RoutePut {
    void operator()(rtnl_route* route) const { rtnl_route_put(route); }
};
struct RtAddrPut {
    void operator()(rtnl_addr* addr) const { rtnl_addr_put(addr); }
};
struct CacheFree {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Addr = std::unique_ptr<nl_addr, AddrPut>;

std::expected<Sock, std::string> connect_route_socket() {
    Sock sock(nl_socket_alloc());
    if (!sock) return std::unexpected(std::string("cannot allocate a netlink socket"));
    if (const int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
        return std::unexpected(fmt::format("cannot open a netlink socket: {}", nl_geterror(err)));
    }
    return sock;
}

// The text is copied because nl_addr_parse needs a terminated string, which a string_view doesn't
// promise. AF_INET makes an IPv6 prefix an error, and an address without a length counts as a /32.
std::expected<Addr, std::string> parse_cidr(std::string_view text) {
    nl_addr* parsed = nullptr;
    const std::string owned(text);
    if (const int err = nl_addr_parse(owned.c_str(), AF_INET, &parsed); err < 0) {
        return std::unexpected(fmt::format("invalid IPv4 prefix {}: {}", owned, nl_geterror(err)));
    }
    return Addr(parsed);
}

std::string if_label(unsigned index) {
    auto name = interface_name(index);
    return name ? *name : fmt::format("if{}", index);
}

// Builds what add and delete have in common: a unicast route in the main table that leaves through
// the interface with no gateway. The route takes over the next hop, so hop is not freed here.
std::unique_ptr<rtnl_route, RoutePut> device_route(nl_addr* destination, unsigned interface_index) {
    std::unique_ptr<rtnl_route, RoutePut> route(rtnl_route_alloc());
    if (!route) return route;
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_dst(route.get(), destination);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(hop, static_cast<int>(interface_index));
    rtnl_route_add_nexthop(route.get(), hop);
    return route;
}

// libnl returns its codes negated, hence the minus signs. Both codes for an absent object become
// NotFound, which undo_routes treats as already done.
NetlinkError classify(int err, std::string message) {
    NetlinkError::Kind kind = NetlinkError::Kind::Other;
    if (err == -NLE_EXIST) kind = NetlinkError::Kind::Exists;
    if (err == -NLE_OBJ_NOTFOUND || err == -NLE_NOADDR) kind = NetlinkError::Kind::NotFound;
    return NetlinkError{kind, std::move(message)};
}

}  // namespace

std::optional<std::string> interface_name(unsigned interface_index) {
    char name[IF_NAMESIZE] = {};
    if (interface_index == 0 || ::if_indextoname(interface_index, name) == nullptr) return std::nullopt;
    return std::string(name);
}

// Dumps the routing table into a cache and keeps the main table's unicast routes whose destination
// is missing or has prefix length 0. The entries are copies, so they outlive the cache that owns
// the route objects. Having no default route gives an empty vector and not an error.
common::Result<std::vector<DefaultRouteEntry>> ipv4_default_routes() {
    auto sock = connect_route_socket();
    if (!sock) return common::fail(sock.error());
    nl_cache* raw_cache = nullptr;
    if (const int err = rtnl_route_alloc_cache(sock->get(), AF_INET, 0, &raw_cache); err < 0) {
        return common::fail(fmt::format("cannot read the IPv4 routing table: {}", nl_geterror(err)));
    }
    std::unique_ptr<nl_cache, CacheFree> cache(raw_cache);
    std::vector<DefaultRouteEntry> routes;
    for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr; object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) continue;
        nl_addr* dst = rtnl_route_get_dst(route);
        if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
        if (rtnl_route_get_nnexthops(route) < 1) continue;
        // For a route with several next hops only the first is reported.
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
        DefaultRouteEntry entry;
        entry.interface_index = static_cast<unsigned>(rtnl_route_nh_get_ifindex(hop));
        entry.metric = rtnl_route_get_priority(route);
        if (nl_addr* gateway = rtnl_route_nh_get_gateway(hop); gateway != nullptr && !nl_addr_iszero(gateway)) {
            char text[64] = {};
            nl_addr2str(gateway, text, sizeof text);
            entry.gateway = std::string(text);
        }
        // With no gateway, an interface 7 that has no name and metric 50, this reads "default dev
        // if7 metric 50".
        entry.description = fmt::format("default{} dev {} metric {}",
                                        entry.gateway ? " via " + *entry.gateway : std::string(),
                                        if_label(entry.interface_index), entry.metric);
        routes.push_back(std::move(entry));
    }
    // The kernel prefers the lowest metric, so the preferred route comes first: 600, 100, 100
    // become 100, 100, 600, and the two equal ones keep the order of the dump.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRouteEntry& a, const DefaultRouteEntry& b) { return a.metric < b.metric; });
    return routes;
}

// Sets the address, then the MTU, and raises the link last, so a link that was down comes up
// configured. A step that fails returns at once, and the earlier steps stay in effect.
common::Result<void> configure_interface(unsigned interface_index, std::string_view address_cidr, unsigned mtu) {
    auto name = interface_name(interface_index);
    if (!name) return common::fail(fmt::format("interface {} does not exist", interface_index));
    auto sock = connect_route_socket();
    if (!sock) return common::fail(sock.error());
    auto local = parse_cidr(address_cidr);
    if (!local) return common::fail(local.error());
    std::unique_ptr<rtnl_addr, RtAddrPut> addr(rtnl_addr_alloc());
    rtnl_addr_set_ifindex(addr.get(), static_cast<int>(interface_index));
    rtnl_addr_set_family(addr.get(), AF_INET);
    if (const int err = rtnl_addr_set_local(addr.get(), local->get()); err < 0) {
        return common::fail(fmt::format("invalid address {}: {}", address_cidr, nl_geterror(err)));
    }
    rtnl_addr_set_prefixlen(addr.get(), nl_addr_get_prefixlen(local->get()));
    // NLM_F_REPLACE lets a repeated call with the same address succeed where a plain add would
    // report that it exists.
    if (const int err = rtnl_addr_add(sock->get(), addr.get(), NLM_F_REPLACE); err < 0) {
        return common::fail(fmt::format("cannot set address {} on {}: {}", address_cidr, *name, nl_geterror(err)));
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(fmt::format("cannot configure {}: {}", *name, std::strerror(errno)));
    ifreq request{};
    std::strncpy(request.ifr_name, name->c_str(), IFNAMSIZ - 1);
    request.ifr_mtu = static_cast<int>(mtu);
    if (::ioctl(fd, SIOCSIFMTU, &request) != 0) {
        const int err = errno;
        ::close(fd);
        return common::fail(fmt::format("cannot set MTU {} on {}: {}", mtu, *name, std::strerror(err)));
    }
    // ifr_flags shares a union with ifr_mtu, so the flags must be read after the MTU call and not
    // before it. The up bit is added to what the kernel returned, which keeps the other flags.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) != 0)) {
        const int err = errno;
        ::close(fd);
        return common::fail(fmt::format("cannot bring {} up: {}", *name, std::strerror(err)));
    }
    ::close(fd);
    return {};
}

NetlinkResult<void> add_device_route(std::string_view destination, unsigned interface_index, bool replace) {
    auto sock = connect_route_socket();
    if (!sock) return std::unexpected(NetlinkError{NetlinkError::Kind::Other, sock.error()});
    auto dst = parse_cidr(destination);
    if (!dst) return std::unexpected(NetlinkError{NetlinkError::Kind::Other, dst.error()});
    auto route = device_route(dst->get(), interface_index);
    rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    // With replace an existing route to the destination is overwritten; without it the kernel
    // refuses the duplicate and the caller gets Kind::Exists.
    const int flags = replace ? NLM_F_REPLACE : NLM_F_EXCL;
    if (const int err = rtnl_route_add(sock->get(), route.get(), flags); err < 0) {
        return std::unexpected(classify(err, fmt::format("route {} {} dev {} failed: {}", replace ? "replace" : "add",
                                                         destination, if_label(interface_index), nl_geterror(err))));
    }
    return {};
}

// The interface is part of the match, so a route to the same destination through another device
// stays. A route that is already gone gives Kind::NotFound.
NetlinkResult<void> delete_device_route(std::string_view destination, unsigned interface_index) {
    auto sock = connect_route_socket();
    if (!sock) return std::unexpected(NetlinkError{NetlinkError::Kind::Other, sock.error()});
    auto dst = parse_cidr(destination);
    if (!dst) return std::unexpected(NetlinkError{NetlinkError::Kind::Other, dst.error()});
    auto route = device_route(dst->get(), interface_index);
    // Scope "nowhere" matches any scope on delete.
    rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);
    if (const int err = rtnl_route_delete(sock->get(), route.get(), 0); err < 0) {
        return std::unexpected(classify(err, fmt::format("route delete {} dev {} failed: {}", destination,
                                                         if_label(interface_index), nl_geterror(err))));
    }
    return {};
}

}  // namespace helper_service::platform::netlink
