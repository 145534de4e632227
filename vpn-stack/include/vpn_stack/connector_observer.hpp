#pragma once
// What the outbound TCP connector (and the Hysteria2 sink) tell the connection about its
// outbound side. Called on the connection's worker thread.

#include <cstdint>
#include <optional>

#include "runtime/socket_addr.hpp"

namespace vpn_stack {

using runtime::SocketAddr;

class ConnectorObserver {
public:
    virtual ~ConnectorObserver() = default;

    // The outbound connection is established; `local_addr` is its local socket address.
    virtual void on_connected(std::optional<SocketAddr> local_addr) = 0;
    // Resolving the server name took `us` microseconds.
    virtual void on_dns_resolved(std::uint64_t us) = 0;
};

}  // namespace vpn_stack
