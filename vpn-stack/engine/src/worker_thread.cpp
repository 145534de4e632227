#include "vpn_stack/engine/worker_thread.hpp"

#include <sys/socket.h>

#include <optional>
#include <utility>

#include "common/log.hpp"
#include "net/hysteria2/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/io/tcp.hpp"
#include "vpn_stack/engine/http_listener_connection.hpp"
#include "vpn_stack/records/pump_errors.hpp"
#include "vpn_stack/engine/runner.hpp"
#include "log_targets.hpp"

namespace vpn_stack::worker {
namespace {

// getpeername or getsockname of an accepted socket; none when it cannot be read.
template <class Query>
std::optional<runtime::SocketAddr> socket_address(int fd, Query query) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::nullopt;
    }
    return runtime::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

}  // namespace

WorkerThread::WorkerThread(runtime::Receiver<WorkerThreadMessage> messages, std::shared_ptr<dns::Resolver> resolver,
                           std::shared_ptr<routing_runtime::RoutingRuntime> routing,
                           std::shared_ptr<connection_table::ConnectionTable> connections,
                           std::optional<tun::TunContext> tun)
    : messages_(std::move(messages)),
      resolver_(std::move(resolver)),
      routing_(std::move(routing)),
      connections_(std::move(connections)),
      tun_(std::move(tun)) {}

runtime::Task<void> WorkerThread::run(std::unique_ptr<WorkerThread> worker) {
    while (true) {
        auto message = co_await worker->messages_.recv();
        if (!message) {
            break;
        }
        worker->handle_worker_message(std::move(*message));
    }
    // Every sender is gone: the engine was released. Its connections end with it; the
    // tasks that are still suspended are destroyed with the event loop, closing their sockets.
    worker->abort_signal_.publish(common::IoError(common::IoErrorKind::ConnectionAborted, std::string(kEngineReleased)));
    runtime::stop_current_thread_runtime();
}

void WorkerThread::handle_worker_message(WorkerThreadMessage message) {
    std::visit(
        [this](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HttpProxyConnection>) {
                start_http_proxy_connection(std::move(m));
            } else if constexpr (std::is_same_v<M, TunConnection>) {
                start_tun_connection(std::move(m));
            } else {
                // A network change and a device sleep end the same way: every connection of
                // the current generation is cancelled, later ones start a new generation.
                cancel_generation();
            }
        },
        std::move(message));
}

void WorkerThread::cancel_generation() {
    abort_signal_.publish(common::IoError(common::IoErrorKind::ConnectionReset, std::string(kNetworkInterfaceChanged)));
    abort_signal_ = runtime::AbortSignal();
    runtime::wake_all_io_hanged_futures_due_to_network_changed();
    net::hysteria2::close_hysteria2_sessions();
}

void WorkerThread::start_http_proxy_connection(HttpProxyConnection connection) {
    const int fd = connection.socket.get();
    http_proxy::HttpProxyClient client{
        .peer = socket_address(fd, ::getpeername),
        .local = socket_address(fd, ::getsockname),
        .load = std::move(connection.load),
        .reservation = runner::RecordReservation::reserve(connections_),
        .stream = std::nullopt,
        .abort_signal = abort_signal_,
        .resolver = resolver_,
        .routing = routing_,
        .connections = connections_,
    };
    auto stream = runtime::TcpStream::try_from_std(std::move(connection.socket));
    if (!stream) {
        // The client goes without a reply; its reservation and count are given back with it.
        LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] configure http proxy stream failed: {}", stream.error().to_string());
        return;
    }
    client.stream.emplace(std::move(*stream));
    if (auto spawned = runtime::try_spawn(http_proxy::run_http_proxy_connection(std::move(client))); !spawned) {
        // The refused task took the client with it: socket closed, reservation and count given back.
        LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] http proxy client refused: {}", spawned.error().what());
    }
}

void WorkerThread::start_tun_connection(TunConnection connection) {
    if (!tun_) {
        return;  // no TUN side: dropping the message closes the flow's inbox
    }
    LOG_INFO(kWorkerLogTarget, "tun connection task spawned: {}", connection.id);
    const net::tun::SocketId id = connection.id;
    tun::TunFlowServices services{*tun_, resolver_, routing_, connections_};
    if (auto spawned = runtime::try_spawn(tun::run_tun_tcp_connection(std::move(connection), std::move(services),
                                                                      abort_signal_));
        !spawned) {
        // The refused task took the flow's inbox with it; the client's retransmitted SYN
        // starts a new flow.
        LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] tun connection {} refused: {}", id, spawned.error().what());
        tun::remove_tun_flow(*tun_->dispatcher, id);
    }
}

}  // namespace vpn_stack::worker
