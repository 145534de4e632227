#pragma once
// The fake DNS served on ordinary sockets: a UDP server ("fake-dns-udp") and a TCP server
// ("fake-dns-tcp-accept" accepting, "fake-dns-tcp" serving the clients), both answering with
// `handle_fake_dns_query`. Releasing the handle ends their threads and closes their sockets,
// so the same addresses can be bound again at once.
//
// Every query type that is not A or AAAA goes upstream as it is: on an address other than
// loopback these servers are an open resolver.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_dns/handler/query_handler.hpp"
#include "runtime/channel.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime/io/udp.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"

namespace fake_dns {

inline constexpr std::size_t kUdpQueryBuffer = 1500;
// Datagrams taken from the socket in one receive call.
inline constexpr std::size_t kUdpQueriesPerReceive = 32;
// A DNS message over TCP carries a 16-bit length.
inline constexpr std::size_t kMaxTcpAnswer = 65535;

// What one TCP client may hold, so that a single local program cannot exhaust the server.
struct TcpClientLimits {
    // A longer length prefix closes the connection before its body is read.
    std::size_t max_query_size = 4096;
    // A client that neither sends nor takes its answer for this long is closed.
    std::chrono::milliseconds idle_timeout{10000};
    // Connections beyond this many are closed at once.
    std::size_t max_clients = 128;
};

struct FakeDnsServerSettings {
    std::optional<runtime::SocketAddr> udp_listen;
    std::optional<runtime::SocketAddr> tcp_listen;
    TcpClientLimits tcp_limits{};
};

// Starts one named thread with the given stack size and body (a thread that cannot be
// created ends the process with `spawn_failure_text`) and returns what joins it.
using ServerThreadSpawner = std::function<std::move_only_function<void()>(
    std::string name, std::size_t stack_size, std::string_view spawn_failure_text, std::move_only_function<void()> body)>;

inline constexpr std::size_t kServerThreadStack = 1024 * 1024;
inline constexpr std::size_t kAcceptThreadStack = 512 * 1024;

// An answer on its way back to the client that asked.
struct FakeDnsUdpAnswer {
    WireBytes bytes;
    runtime::SocketAddr client;
};
// Answers queued here leave together, many datagrams per system call.
using FakeDnsUdpOutbox = runtime::Sender<FakeDnsUdpAnswer>;

// Root task of "fake-dns-udp" once its socket is bound: one answering task per datagram
// (cut to 1500 bytes), up to 32 datagrams taken per receive call, and the answers sent in
// batches; ends on a receive error.
runtime::Task<void> run_fake_dns_udp_server(runtime::UdpSocket socket, std::shared_ptr<const FakeDnsContext> context);
// Answers one datagram to its sender through the outbox; nothing is sent when the handler
// gives no answer.
runtime::Task<void> answer_fake_dns_udp_query(std::vector<std::uint8_t> query, runtime::SocketAddr sender,
                                              std::shared_ptr<const FakeDnsContext> context,
                                              FakeDnsUdpOutbox outbox);

// Body of "fake-dns-tcp-accept": accepts on the listening socket and sends each client to
// "fake-dns-tcp"; returns once `released` is set and the blocked accept has been woken, or
// when the receiving side is gone.
void run_fake_dns_tcp_accept(int listen_fd, runtime::Sender<common::OwnedFd> accepted,
                             const std::atomic<bool>& released);
// Root task of "fake-dns-tcp": one connection task per accepted socket, up to the client
// limit; ends when the accept side is gone.
runtime::Task<void> run_fake_dns_tcp_server(runtime::Receiver<common::OwnedFd> accepted,
                                            std::shared_ptr<const FakeDnsContext> context, TcpClientLimits limits);
// Serves the length-prefixed messages of one connection, one after another, in order.
runtime::Task<void> run_fake_dns_tcp_connection(runtime::TcpStream stream,
                                                std::shared_ptr<const FakeDnsContext> context,
                                                TcpClientLimits limits, std::shared_ptr<std::size_t> live_clients);
// The same over any inbound pair of stages (a socket, or a TUN flow's endpoint): answers go
// out through `sink`. Returns when the client has ended, sent a query over the size limit,
// stayed idle past the time-out, or a read or write failed; the caller ends the connection.
runtime::Task<void> serve_fake_dns_tcp_messages(runtime::SourceStage& source, runtime::SinkNode& sink,
                                                std::shared_ptr<const FakeDnsContext> context,
                                                TcpClientLimits limits);

class FakeDnsServers {
public:
    // Binds the given addresses and starts their threads. An address that cannot be bound is
    // logged and its server left out; the other one still runs.
    static FakeDnsServers start(const FakeDnsServerSettings& settings, std::shared_ptr<const FakeDnsContext> context,
                                const ServerThreadSpawner& spawn);

    FakeDnsServers(FakeDnsServers&&) noexcept;
    FakeDnsServers& operator=(FakeDnsServers&&) = delete;
    FakeDnsServers(const FakeDnsServers&) = delete;
    FakeDnsServers& operator=(const FakeDnsServers&) = delete;
    // Ends every server thread and closes the sockets before returning.
    ~FakeDnsServers();

    // Where each server listens (the system's port when port 0 was asked for); none when it
    // was not asked for or could not be bound.
    const std::optional<runtime::SocketAddr>& udp_addr() const noexcept { return udp_addr_; }
    const std::optional<runtime::SocketAddr>& tcp_addr() const noexcept { return tcp_addr_; }

private:
    struct State;
    explicit FakeDnsServers(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
    std::optional<runtime::SocketAddr> udp_addr_;
    std::optional<runtime::SocketAddr> tcp_addr_;
};

}  // namespace fake_dns
