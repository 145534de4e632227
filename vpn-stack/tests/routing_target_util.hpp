#pragma once
// Connect targets written the short way in routing tests.

#include <string>

#include "dns/address.hpp"
#include "runtime/io_trait.hpp"

namespace vpn_stack::testing {

inline runtime::ConnectAddr domain_addr(const std::string& host, std::uint16_t port) {
    return runtime::ConnectAddr::domain(host, port);
}

// "192.0.2.1" or "2001:db8::1" with a port.
inline runtime::ConnectAddr socket_addr(const std::string& address, std::uint16_t port) {
    const auto ip = dns::IpAddress::parse(address);
    if (!ip) std::abort();
    if (ip->is_v4()) return runtime::SocketAddr::v4(ip->v4(), port);
    return runtime::SocketAddr::v6(ip->v6(), port);
}

}  // namespace vpn_stack::testing
