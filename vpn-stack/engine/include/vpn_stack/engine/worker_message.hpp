#pragma once
// What other threads send a worker: new connections to carry and network events.

#include <variant>

#include "net/tun_relay/nat_table.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime/worker_load.hpp"

namespace vpn_stack::worker {

// A client accepted by the local HTTP proxy, already counted on this worker; the socket is a
// plain blocking one, not yet registered with any event loop.
struct HttpProxyConnection {
    runtime::WorkerLoadGuard load;
    common::OwnedFd socket;
};

// A new TUN flow from the packet dispatcher: its key and the worker's side of its inbox.
using TunConnection = net::tun::nat_table::TunTcpNewConnection;

struct NetworkChanged {};
struct DeviceSleep {};

using WorkerThreadMessage = std::variant<HttpProxyConnection, TunConnection, NetworkChanged, DeviceSleep>;

}  // namespace vpn_stack::worker
