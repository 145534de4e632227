#pragma once
// The outbound TCP connector of one connection: turns the chain's final connect address
// (an IP socket address or a domain with a port) into one connected stream bound to the
// upstream interface. A domain is resolved through the shared resolver; its addresses are
// tried as they arrive (two attempts per family at once, then one every 250 ms unless an
// attempt of that family failed at once), the first stream wins, and the whole connect has
// 5 seconds. Everything runs on the connection's worker thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "dns/resolver/resolver.hpp"
#include "net/tcp/connector_gate.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"
#include "runtime/io/tcp.hpp"
#include "zbytes/small_vec.hpp"

namespace net::tcp {

using connector_gate::ConnectGate;
using connector_gate::ConnectorObserver;

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::milliseconds kAttemptPacing{250};

class TcpConnector {
public:
    explicit TcpConnector(std::shared_ptr<dns::Resolver> resolver);

    // Replaces the observer (the previous one is released).
    void set_observer(std::shared_ptr<ConnectorObserver> observer) { observer_ = std::move(observer); }
    const std::shared_ptr<ConnectorObserver>& observer() const noexcept { return observer_; }
    const std::shared_ptr<dns::Resolver>& resolver() const noexcept { return resolver_; }
    const ConnectGate& gate() const noexcept { return gate_; }

    std::optional<runtime::SocketAddr> working_local_addr() const { return working_local_addr_; }
    // The connected stream, for one read or write; null before the connect.
    const runtime::TcpStream* working_stream() const noexcept { return working_stream_ ? &*working_stream_ : nullptr; }
    // Moves the stream out (the TLS stage takes it); the connector then holds none.
    std::optional<runtime::TcpStream> take_working_stream() { return std::exchange(working_stream_, std::nullopt); }
    // Keeps the stream, tells the observer and opens the gate.
    void store_working_stream(runtime::TcpStream stream);

private:
    std::shared_ptr<dns::Resolver> resolver_;
    std::optional<runtime::TcpStream> working_stream_;
    std::optional<runtime::SocketAddr> working_local_addr_;
    ConnectGate gate_;
    std::shared_ptr<ConnectorObserver> observer_;
};

// Connects `connector` to `target` unless it already holds a stream. Failures and the
// time-out are stored in the gate as well, so that a reader waiting on it ends with them.
runtime::Task<common::IoResult<void>> connect_with_timeout(std::shared_ptr<TcpConnector> connector,
                                                           runtime::ConnectAddr target);

// ConnectionRefused, HostUnreachable, NetworkUnreachable, AddrNotAvailable, NetworkDown.
bool is_immediate_connect_error(const common::IoError& error) noexcept;
// Whether TCP_CONNECTOR_TIMING_LOG is set (any value); read once per process.
bool tcp_connector_timing_log_enabled();
// An operating-system error keeps its number; any other becomes kind plus display text.
common::IoError io_error_clone(const common::IoError& error);

// The candidate addresses of one domain connect, in arrival order.
class ConnectSchedulerState {
public:
    std::shared_ptr<bool> ipv4_failed_fast = std::make_shared<bool>(false);
    std::shared_ptr<bool> ipv6_failed_fast = std::make_shared<bool>(false);

    // False when an equal address is already a candidate; otherwise keeps it.
    bool new_dns_addr_coming(const runtime::SocketAddr& address);
    // The next candidate with its index, counting the attempt for its family.
    std::optional<std::pair<std::size_t, runtime::SocketAddr>> next_socket_addr_to_connect();

    std::size_t ipv4_attempts_started() const noexcept { return ipv4_started_; }
    std::size_t ipv6_attempts_started() const noexcept { return ipv6_started_; }

private:
    zbytes::SmallVec<runtime::SocketAddr, 8> candidates_;
    std::size_t next_index_ = 0;
    std::size_t ipv4_started_ = 0;
    std::size_t ipv6_started_ = 0;
};

}  // namespace net::tcp
