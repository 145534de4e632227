/*
 * Starts and stops the threads of the fake DNS servers. The UDP socket is bound on its own thread,
 * which reports the result through a promise, while the TCP listener is bound on the calling
 * thread and then shared with an accept thread that feeds a serving thread through a channel.
 * Stopping works by closing channels: the destructor drops the UDP stop sender, wakes the accept
 * thread, whose end closes the channel to the TCP server, and then joins the threads in the order
 * they were started.
 */
#include <sys/socket.h>

#include <future>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"
#include "fake_dns/server/servers.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "log_targets.hpp"

namespace fake_dns {
namespace {

// Connections the kernel may hold before they are accepted; the limit on clients being served is a
// separate one.
constexpr int kListenBacklog = 128;

// Leaves the socket in blocking mode, because a dedicated thread waits in accept on it.
common::IoResult<common::OwnedFd> bind_tcp_listener(const runtime::SocketAddr& address) {
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    common::OwnedFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // The chain stops at the first step that fails, so the error read below belongs to that step.
    // SO_REUSEADDR has to be set before bind; it lets the address be bound again while connections
    // of an earlier listener are still in TIME_WAIT.
    if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(socket.get(), kListenBacklog) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return socket;
}

// Root task of "fake-dns-udp": binds on this thread's runtime, reports the bound address (or
// none) to the starter, serves until the server fails or the stop channel closes, then closes
// the socket and stops the loop.
runtime::Task<void> run_udp_thread_root(runtime::SocketAddr address, std::shared_ptr<const FakeDnsContext> context,
                                        runtime::Receiver<char> stop,
                                        std::promise<std::optional<runtime::SocketAddr>> bound) {
    auto socket = runtime::UdpSocket::bind(address);
    std::optional<runtime::SocketAddr> local;
    if (socket) {
        if (auto read = socket->local_addr()) local = *read;
    }
    if (!socket) {
        LOG_ERROR(kLogTarget, "fake-dns: bind udp {} failed: {}", address.to_string(), socket.error().to_string());
    } else {
        LOG_INFO(kLogTarget, "fake-dns udp listening on {}", local.value_or(address).to_string());
    }
    // start blocks on this value, so it is set before serving begins and on a failed bind too. An
    // empty value means that the bind failed; if only reading the address failed, the requested
    // one is reported.
    bound.set_value(socket ? local.value_or(address) : std::optional<runtime::SocketAddr>());
    if (socket) {
        auto serve = run_fake_dns_udp_server(*socket, std::move(context));
        auto stopped = stop.recv();
        // Ends with whichever finishes first: the server after a receive error, or the stop
        // channel once its sender is dropped.
        co_await runtime::select(serve, stopped);
        socket->close();
    }
    // Reached after a failed bind as well, so the thread ends and its join can return.
    runtime::stop_current_thread_runtime();
}

}  // namespace

struct FakeDnsServers::State {
    // Closed on release: ends "fake-dns-udp".
    std::optional<runtime::Sender<char>> udp_stop;
    // Shared with "fake-dns-tcp-accept"; the socket closes after both are done with it.
    struct Listener {
        common::OwnedFd socket;
        std::atomic<bool> released{false};
    };
    // The accept thread holds its own reference, so the descriptor number it works on cannot be
    // closed and reused under it.
    std::shared_ptr<Listener> listener;
    // Joined in this order: the UDP thread, the accept thread, then the TCP server it feeds.
    std::vector<std::move_only_function<void()>> joins;
};

FakeDnsServers::FakeDnsServers(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves state_ null in the source, which is how its destructor knows that there is nothing
// to stop.
FakeDnsServers::FakeDnsServers(FakeDnsServers&&) noexcept = default;

FakeDnsServers FakeDnsServers::start(const FakeDnsServerSettings& settings,
                                     std::shared_ptr<const FakeDnsContext> context, const ServerThreadSpawner& spawn) {
    auto state = std::make_unique<State>();
    std::optional<runtime::SocketAddr> udp_addr;
    std::optional<runtime::SocketAddr> tcp_addr;

    if (settings.udp_listen) {
        auto [stop_tx, stop_rx] = runtime::unbounded<char>();
        std::promise<std::optional<runtime::SocketAddr>> bound;
        auto reported = bound.get_future();
        state->udp_stop.emplace(std::move(stop_tx));
        state->joins.push_back(spawn(
            "fake-dns-udp", kServerThreadStack, "failed to spawn thread",
            [address = *settings.udp_listen, context, stop = std::move(stop_rx), bound = std::move(bound)]() mutable {
                runtime::run_runtime_thread("fake-dns-udp", [&] {
                    return run_udp_thread_root(address, std::move(context), std::move(stop), std::move(bound));
                });
            }));
        // Waits until the UDP thread has bound its socket or failed, so the returned object
        // already knows the real port.
        udp_addr = reported.get();
    }

    if (settings.tcp_listen) {
        auto listener = bind_tcp_listener(*settings.tcp_listen);
        std::optional<runtime::SocketAddr> local;
        if (listener) {
            // Asks the socket for its address, because a request for port 0 gets its number only
            // at bind.
            if (auto read = runtime::local_addr(listener->get())) local = *read;
        }
        if (!listener) {
            LOG_ERROR(kLogTarget, "fake-dns: bind tcp {} failed: {}", settings.tcp_listen->to_string(),
                      listener.error().to_string());
        } else {
            tcp_addr = local.value_or(*settings.tcp_listen);
            LOG_INFO(kLogTarget, "fake-dns tcp listening on {}", tcp_addr->to_string());
            state->listener = std::make_shared<State::Listener>();
            state->listener->socket = std::move(*listener);
            auto [accepted_tx, accepted_rx] = runtime::unbounded<common::OwnedFd>();
            // The sender moves into this thread. When the accept function returns, the sender goes
            // with it, and the server on the other end sees its channel close.
            state->joins.push_back(spawn("fake-dns-tcp-accept", kAcceptThreadStack,
                                         "failed to spawn fake-dns-tcp-accept thread",
                                         [shared = state->listener, sender = std::move(accepted_tx)]() mutable {
                                             run_fake_dns_tcp_accept(shared->socket.get(), std::move(sender),
                                                                     shared->released);
                                         }));
            state->joins.push_back(spawn("fake-dns-tcp", kServerThreadStack, "failed to spawn thread",
                                         [receiver = std::move(accepted_rx), context,
                                          limits = settings.tcp_limits]() mutable {
                                             runtime::run_runtime_thread("fake-dns-tcp", [&] {
                                                 return run_fake_dns_tcp_server(std::move(receiver),
                                                                                std::move(context), limits);
                                             });
                                         }));
        }
    }

    FakeDnsServers servers(std::move(state));
    servers.udp_addr_ = udp_addr;
    servers.tcp_addr_ = tcp_addr;
    return servers;
}

FakeDnsServers::~FakeDnsServers() {
    if (!state_) return;  // moved from
    state_->udp_stop.reset();
    if (state_->listener) {
        // Set before the shutdown, so that the woken accept finds the flag and takes the failure
        // as a release and not as an error.
        state_->listener->released.store(true, std::memory_order_release);
        // Wakes the blocked accept (it fails with EINVAL); the socket closes after the join.
        ::shutdown(state_->listener->socket.get(), SHUT_RDWR);
    }
    // The accept thread must be joined before the TCP server, which ends only once the accept side
    // is gone. The listening socket is still open here and closes when state_ is destroyed after
    // this body.
    for (auto& join : state_->joins) join();
}

}  // namespace fake_dns
