#pragma once
// The running engine. `vpn_start` turns a configuration into worker threads with their event
// loops, the shared resolver, routing and connection table, the local HTTP proxy's listener,
// the fake-DNS servers and the TUN side (reader threads, flow dispatcher, UDP thread); the
// returned `VpnStack` is its only handle. Releasing the handle stops the engine: the listener
// closes at once, the TUN readers return, the workers cancel what they carry and every engine
// thread is joined before the destructor returns, so the device and the ports are free again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "dns/resolver/cares_resolver.hpp"
#include "fake_dns/pool/mapping.hpp"
#include "fake_dns/server/servers.hpp"
#include "runtime/channel.hpp"
#include "runtime/socket_addr.hpp"
#include "vpn_stack/routing/config.hpp"
#include "vpn_stack/records/connection_cleaner.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/engine/engine_thread.hpp"
#include "vpn_stack/engine/http_listener.hpp"
#include "vpn_stack/engine/tun_side.hpp"
#include "vpn_stack/engine/tun_udp_thread.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack {

// How long closed connection records stay visible.
inline constexpr std::uint64_t kConnectionRetentionMs = 300000;

class VpnStack {
public:
    VpnStack(VpnStack&&) noexcept = default;
    VpnStack& operator=(VpnStack&&) = delete;
    VpnStack(const VpnStack&) = delete;
    VpnStack& operator=(const VpnStack&) = delete;
    ~VpnStack();

    // Recompiles the database's rules and swaps them in; on failure the current rules stay.
    common::Result<void> reload_config();
    // Every worker cancels the connections it carries and starts a new network generation.
    void network_changed();
    void device_sleep();
    // New upstream servers for the resolver, then a network change.
    void set_dns_servers(const std::vector<std::string>& servers);
    std::vector<std::string> current_dns_servers() const;
    // The process-wide interface new outgoing sockets are bound to (none: not bound), the
    // resolver's interface, then a network change.
    void set_preferred_interface(const std::optional<std::string>& name);
    connection_table::ConnectionTrafficStats traffic_stats() const;
    connection_table::ConnectionExport export_connections() const;
    std::vector<fake_dns::FakeDnsSnapshotItem> export_fake_dns() const;
    // The live connections (local-proxy clients and TUN flows) each worker carries, in
    // worker order.
    std::vector<std::uint64_t> active_connection_stats() const;

    // One sending end per worker, in worker order.
    std::vector<runtime::Sender<worker::WorkerThreadMessage>> workers;
    // The configuration database; none for a fixed upstream.
    std::optional<std::string> db_path;
    // Where the local HTTP proxy listens; none without a listener.
    std::optional<runtime::SocketAddr> http_proxy_addr;
    // The live connections of each worker, counted by the local proxy and the TUN dispatcher.
    std::shared_ptr<runtime::WorkerLoad> worker_load;
    std::shared_ptr<routing_runtime::RoutingRuntime> routing;
    std::shared_ptr<connection_table::ConnectionTable> connections;
    std::shared_ptr<dns::CaresResolver> resolver;
    // None without fake DNS.
    std::shared_ptr<fake_dns::FakeDnsMap> fake_dns_map;
    // Where the fake-DNS servers listen; none when not asked for or not bound.
    std::optional<runtime::SocketAddr> fake_dns_udp_addr;
    std::optional<runtime::SocketAddr> fake_dns_tcp_addr;

private:
    friend common::Result<VpnStack> vpn_start(Config config);
    VpnStack() = default;

    // Builds the shared objects and starts every engine thread.
    static common::Result<VpnStack> start_stack(std::optional<runtime::SocketAddr> listen,
                                                std::shared_ptr<routing_runtime::RoutingRuntime> routing,
                                                std::optional<TunSettings> tun,
                                                std::optional<std::string> db_path,
                                                std::optional<FakeDnsSettings> fake_dns);

    template <class Message>
    void broadcast();

    std::unique_ptr<http_proxy::HttpProxyListener> listener_;
    std::vector<EngineThread> worker_threads_;
    std::optional<connection_table::ConnectionCleaner> cleaner_;
    std::optional<fake_dns::FakeDnsServers> fake_dns_servers_;
    // The TUN side: the flow dispatcher (which holds every worker's sender and the UDP
    // thread's), the threads that feed it and the UDP thread.
    std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> tun_dispatcher_;
    std::optional<tun::TunReaders> tun_readers_;
    std::optional<udp::TunUdpThread> tun_udp_;
};

// Starts an engine; fails when its database can't be opened or compiled, its listener
// can't be bound, or its TUN device can't be used.
common::Result<VpnStack> vpn_start(Config config);

// `VPN_STACK_WORKER_THREADS` when it is a positive decimal integer, else the available
// parallelism capped at 16, else 4.
std::size_t planned_worker_thread_count();
// The same rule over the variable's text and the available parallelism.
std::size_t worker_thread_count(const char* configured, std::optional<std::size_t> parallelism);

}  // namespace vpn_stack
