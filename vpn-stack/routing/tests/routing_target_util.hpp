#pragma once
// Connect targets written the short way in routing tests (addresses: socket_addr_text.hpp).

#include <string>

#include "runtime/io_trait.hpp"
#include "socket_addr_text.hpp"

namespace vpn_stack::testing {

inline runtime::ConnectAddr domain_addr(const std::string& host, std::uint16_t port) {
    return runtime::ConnectAddr::from_domain(host, port);
}

}  // namespace vpn_stack::testing
