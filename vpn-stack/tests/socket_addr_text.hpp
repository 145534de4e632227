/*
 * Turns an address literal in a test into a socket address, with brackets around the host
 * selecting IPv6 and anything else read as IPv4. A host that doesn't parse aborts the test
 * process.
 */
#pragma once
// Socket addresses written as text in tests: "192.0.2.1:80" or "[2001:db8::1]:443".

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/socket_addr.hpp"

namespace vpn_stack::testing {

inline runtime::SocketAddr socket_addr(std::string_view text) {
    // Splits at the last colon: "[2001:db8::1]:443" gives the host "[2001:db8::1]" and the port
    // text "443".
    const std::size_t colon = text.rfind(':');
    std::string host(text.substr(0, colon));
    const bool v6 = host.size() > 2 && host.front() == '[';
    // inet_pton takes the bare address, without brackets.
    if (v6) host = host.substr(1, host.size() - 2);
    runtime::SocketAddr addr;
    addr.family = v6 ? runtime::SocketAddr::Family::V6 : runtime::SocketAddr::Family::V4;
    addr.port = static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1))));
    const int family = v6 ? AF_INET6 : AF_INET;
    if (colon == std::string_view::npos || inet_pton(family, host.c_str(), addr.address.data()) != 1) {
        std::abort();  // a typo in a test's address
    }
    return addr;
}

}  // namespace vpn_stack::testing
