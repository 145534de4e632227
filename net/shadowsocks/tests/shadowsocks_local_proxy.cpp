/*
 * Accepts loopback clients on a dedicated runtime thread and relays each one through a pair of
 * sink chains. The constructor sets up the listener before it starts the thread; accept_clients
 * then spawns a serve_client task per connection, which reads the request, has build_chains
 * assemble both directions and pumps them. The two directions share one TcpConnector, so replies
 * are read from the connection that the requests are written to. Destruction sends a stop message,
 * which ends the accept loop and its runtime, and then joins the thread.
 */
#include "shadowsocks_local_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/log.hpp"
#include "net/http_proxy/http_proxy_read.hpp"
#include "net/http_proxy/http_proxy_stage.hpp"
#include "net/shadowsocks/shadowsocks_stages.hpp"
#include "net/tcp/tcp_connector.hpp"
#include "net/tcp/tcp_literal_resolver.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime/io/tcp.hpp"

namespace net::testing {

namespace {

// The two directions of one client: its requests to the target and the target's replies.
struct Chains {
    runtime::SinkNode up;
    runtime::SinkNode down;
};

// Chains are built from their far end: up starts as the connector's write sink and down as the
// client's socket. A direct upstream uses them as they are.
common::IoResult<Chains> build_chains(const ProxyEndpoint& upstream, const http_proxy::HttpProxyRequest& request,
                                      const std::shared_ptr<tcp::TcpConnector>& connector,
                                      runtime::TcpWriteHalf client) {
    runtime::SinkNode up(std::make_unique<tcp::TcpConnectorWriteSinkStage>(connector));
    runtime::SinkNode down(http_proxy::HttpProxyRemoteToClientSinkStage::create(
        std::move(client), request.kind == http_proxy::HttpProxyRequest::Kind::Connect));
    if (const auto* ss = std::get_if<ShadowsocksEndpoint>(&upstream)) {
        auto sealing = shadowsocks::ShadowsocksClientDeviceToInternetSinkStage::create(*ss, request.target);
        if (!sealing) return std::unexpected(std::move(sealing.error()));
        auto opening = shadowsocks::ShadowsocksClientInternetToDeviceSinkStage::create(*ss);
        if (!opening) return std::unexpected(std::move(opening.error()));
        runtime::SinkNode sealing_node(std::move(*sealing));
        // Each Shadowsocks node takes the existing chain as its successor and becomes the new
        // head. Request bytes are thus sealed before they reach the connector, and replies are
        // opened before the HTTP stage sees them.
        sealing_node.set_next(std::move(up));
        up = std::move(sealing_node);
        runtime::SinkNode opening_node(std::move(*opening));
        opening_node.set_next(std::move(down));
        down = std::move(opening_node);
    }
    // Done after the sealing node is in place, so that preparation starts at the final head of the
    // chain.
    up.prepare(proxy::connection_param(upstream, request.target));
    return Chains{std::move(up), std::move(down)};
}

// The parameters are held by value because the spawned task outlives the loop iteration that
// created it.
runtime::Task<void> serve_client(common::OwnedFd fd, ProxyEndpoint upstream) {
    auto stream = runtime::TcpStream::try_from_std(std::move(fd));
    if (!stream) co_return;
    auto [reader, writer] = stream->split();
    auto read = co_await http_proxy::read_http_proxy_request(reader);
    if (!read) {
        LOG_INFO("net::http_proxy", "local proxy client refused: {}", read.error().to_string());
        co_return;
    }
    auto connector = std::make_shared<tcp::TcpConnector>(std::make_shared<tcp::LiteralResolver>());
    auto chains = build_chains(upstream, read->request, connector, writer);
    if (!chains) co_return;
    runtime::DirectionPair up(std::make_unique<tcp::TcpReadSourceStage>(reader), std::move(chains->up));
    // Reading the request may have taken more from the socket than the request itself, even the
    // client's end of stream. Both are handed over here, since the source stage can't read them
    // again.
    up = std::move(up).with_prefetched(std::move(read->request.pending), read->client_finished);
    runtime::DirectionPair down(std::make_unique<tcp::TcpConnectorReadSourceStage>(connector), std::move(chains->down));
    // One signal for both directions: a failure on one side ends the other.
    const runtime::AbortSignal signal;
    (void)co_await runtime::pump_connection(std::move(up), std::move(down), signal);
}

runtime::Task<void> accept_clients(int listener, runtime::Receiver<bool> stop, ProxyEndpoint upstream) {
    auto registration = runtime::Registration::register_fd(listener);
    if (!registration) {
        // The runtime is stopped on this path too; otherwise the destructor's join would wait
        // forever.
        runtime::stop_current_thread_runtime();
        co_return;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Accepting goes on without waiting for the client, so several can be served at once.
            runtime::spawn(serve_client(common::OwnedFd(fd), upstream));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Reached once accept has nothing more to give. The readiness must be cleared before
        // waiting, or the wait would return at once and the loop would spin.
        registration->clear_ready(runtime::Interest::Read);
        auto woken = co_await runtime::select(registration->ready(runtime::Interest::Read), stop.recv());
        // Index 1 is the stop channel; index 0 means that the listener may have new clients.
        if (woken.index() == 1) break;
    }
    runtime::stop_current_thread_runtime();
}

}  // namespace

LocalProxy::LocalProxy(ProxyEndpoint upstream)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed sin_port lets the kernel choose a free port, which getsockname reads back. A
    // failed socket call ends up here as well, because bind rejects the descriptor.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        LOG_ERROR("net::http_proxy", "local proxy listener: {}", std::strerror(errno));
        return;
    }
    port_ = ntohs(addr.sin_port);
    auto [tx, rx] = runtime::unbounded<bool>();
    stop_.emplace(std::move(tx));
    // The thread borrows the descriptor while this object keeps ownership, so the thread must end
    // before listener_ is destroyed. Clients may connect as soon as the constructor returns: the
    // socket is already listening and queues them.
    thread_ = std::thread([listener = listener_.get(), stop = std::move(rx), upstream = std::move(upstream)]() mutable {
        runtime::run_runtime_thread("local-proxy", [&] { return accept_clients(listener, std::move(stop), upstream); });
    });
}

LocalProxy::~LocalProxy() {
    // The thread exists only after a successful setup, and stop_ is filled before it starts, so
    // stop_ is set whenever this branch runs.
    if (thread_.joinable()) {
        (void)stop_->try_send(true);
        thread_.join();
    }
}

std::chrono::nanoseconds LocalProxy::cpu_time() const {
    clockid_t clock{};
    timespec used{};
    // Reads the CPU clock of the proxy's thread, not of the caller. If either call fails the
    // result is zero; 1 s and 500,000,000 ns would give 1.5 s.
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace net::testing
