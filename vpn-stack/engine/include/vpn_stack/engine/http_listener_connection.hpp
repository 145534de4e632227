#pragma once
// One local HTTP proxy client on its worker: read and parse the request header (at most
// 16,384 bytes), then hand the connection to the runner. A bad, incomplete or aborted
// request is closed without a reply.

#include <memory>
#include <optional>

#include "dns/resolver/resolver.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"
#include "runtime/io/tcp.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"
#include "vpn_stack/engine/runner.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack::http_proxy {

struct HttpProxyClient {
    std::optional<runtime::SocketAddr> peer;
    std::optional<runtime::SocketAddr> local;
    runtime::WorkerLoadGuard load;
    runner::RecordReservation reservation;
    // Registered with this worker's event loop.
    std::optional<runtime::TcpStream> stream;
    // The worker's network generation when the client was handed over.
    runtime::AbortSignal abort_signal;
    std::shared_ptr<dns::Resolver> resolver;
    std::shared_ptr<routing_runtime::RoutingRuntime> routing;
    std::shared_ptr<connection_table::ConnectionTable> connections;
};

// Completes when the connection is done; the client's count and, when the connection never
// reached routing, its reservation are given back as the task ends.
runtime::Task<void> run_http_proxy_connection(HttpProxyClient client);

}  // namespace vpn_stack::http_proxy
