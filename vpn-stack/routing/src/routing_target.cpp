/*
 * Converts a connection target into the forms that address lookups and rule matching take. A
 * target is either a socket address or a domain, and both conversions branch on that.
 */
#include "vpn_stack/routing/routing_target.hpp"

#include <algorithm>

namespace vpn_stack::routing_runtime {

std::optional<dns::IpAddress> ip_address_of(const runtime::ConnectAddr& target) {
    const auto socket = target.socket();
    if (!socket) return std::nullopt;
    if (socket->family == runtime::SocketAddr::Family::V4) {
        // An IPv4 address occupies the first 4 bytes of the shared address array.
        dns::Ipv4Bytes v4{};
        std::copy_n(socket->address.begin(), v4.size(), v4.begin());
        return dns::IpAddress(v4);
    }
    return dns::IpAddress(socket->address);
}

MatchTargetHolder::MatchTargetHolder(const runtime::ConnectAddr& target, std::string_view display) {
    view.display = display;
    if (const auto socket = target.socket()) {
        socket->to_sockaddr(address_);
        // Points into this holder, so the view must not outlive it, and a plain copy would still
        // refer to the original's address.
        view.address = reinterpret_cast<const sockaddr*>(&address_);
    } else {
        view.domain = target.domain()->host.view();
    }
}

}  // namespace vpn_stack::routing_runtime
