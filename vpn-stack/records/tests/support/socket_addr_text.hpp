#pragma once
// Socket addresses written as text in tests: "192.0.2.1" or "2001:db8::1" with a port, or
// "192.0.2.1:80" and "[2001:db8::1]:443" in one text.

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/socket_addr.hpp"

namespace vpn_stack::testing {

inline runtime::SocketAddr socket_addr(std::string_view address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string_view::npos;
    runtime::SocketAddr addr;
    addr.family = v6 ? runtime::SocketAddr::Family::V6 : runtime::SocketAddr::Family::V4;
    addr.port = port;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, std::string(address).c_str(), addr.address.data()) != 1) {
        std::abort();  // a typo in a test's address
    }
    return addr;
}

inline runtime::SocketAddr socket_addr(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) std::abort();  // a test's address without a port
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return socket_addr(host, static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1)))));
}

}  // namespace vpn_stack::testing
