#pragma once
// A worker: one "vpn-worker-{}" thread with its own event loop. Everything a connection owns
// lives and dies on the worker that received it; other threads only send it messages.

#include <memory>

#include "dns/resolver/resolver.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"
#include "vpn_stack/engine/tun_connection.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack::worker {

// Text of the error that cancels a worker's connections when its engine is released.
inline constexpr std::string_view kEngineReleased = "vpn engine released";

class WorkerThread {
public:
    // Built on the worker's own thread: the abort signal belongs to it.
    WorkerThread(runtime::Receiver<WorkerThreadMessage> messages, std::shared_ptr<dns::Resolver> resolver,
                 std::shared_ptr<routing_runtime::RoutingRuntime> routing,
                 std::shared_ptr<connection_table::ConnectionTable> connections,
                 std::optional<tun::TunContext> tun = std::nullopt);

    // The worker's root task: handles messages in arrival order until every sender is gone,
    // then cancels the connections it still carries and stops the event loop.
    static runtime::Task<void> run(std::unique_ptr<WorkerThread> worker);

    // Starts a connection task or reacts to a network event; never waits.
    void handle_worker_message(WorkerThreadMessage message);

private:
    // Cancels every connection of the current network generation with "network interface
    // changed" and starts the next generation.
    void cancel_generation();
    void start_http_proxy_connection(HttpProxyConnection connection);
    void start_tun_connection(TunConnection connection);

    runtime::Receiver<WorkerThreadMessage> messages_;
    std::shared_ptr<dns::Resolver> resolver_;
    std::shared_ptr<routing_runtime::RoutingRuntime> routing_;
    std::shared_ptr<connection_table::ConnectionTable> connections_;
    // Present only when the engine has a TUN side.
    std::optional<tun::TunContext> tun_;
    // The current network generation: every connection started since the last network
    // event holds a child of it.
    runtime::AbortSignal abort_signal_;
};

}  // namespace vpn_stack::worker
