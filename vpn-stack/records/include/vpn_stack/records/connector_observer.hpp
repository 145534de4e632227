#pragma once
// What the outbound TCP connector (and the Hysteria2 sink) tell the connection about its
// outbound side. The interface belongs to the connector's gate; the engine's connection
// record implements it.

#include "net/tcp/connector_gate.hpp"
#include "runtime/socket_addr.hpp"

namespace vpn_stack {

using runtime::SocketAddr;
using ConnectorObserver = net::connector_gate::ConnectorObserver;

}  // namespace vpn_stack
