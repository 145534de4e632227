/*
 * Control calls for a running stack: settings changes and read-only snapshots. A new DNS server
 * list or interface is first written to the shared objects and then announced to each worker
 * through its channel, so the caller never waits for a worker. The snapshot calls read the shared
 * tables directly and send no message.
 */
#include "runtime/io/socket_wrap.hpp"
#include "vpn_stack/records/connection_clock.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {

template <class Message>
void VpnStack::broadcast() {
    // Unbounded channels: a send never waits, and a worker that is gone needs no message.
    for (auto& worker : workers) {
        (void)worker.try_send(Message{});
    }
}

common::Result<void> VpnStack::reload_config() {
    if (!db_path) {
        return common::fail("dynamic config reload is unavailable");
    }
    return routing->reload(*db_path);
}

void VpnStack::network_changed() { broadcast<worker::NetworkChanged>(); }

void VpnStack::device_sleep() { broadcast<worker::DeviceSleep>(); }

void VpnStack::set_dns_servers(const std::vector<std::string>& servers) {
    // Updated before the broadcast: a worker that reacts at once must already find the new
    // servers.
    resolver->update_dns_servers(servers);
    broadcast<worker::NetworkChanged>();
}

std::vector<std::string> VpnStack::current_dns_servers() const { return resolver->current_dns_servers(); }

void VpnStack::set_preferred_interface(const std::optional<std::string>& name) {
    // The socket default and the resolver both change before the workers hear of it; a missing
    // name is passed on as no preference.
    runtime::set_default_socket_bind_interface(name ? std::optional<std::string_view>(*name) : std::nullopt);
    resolver->set_preferred_interface(name);
    broadcast<worker::NetworkChanged>();
}

connection_table::ConnectionTrafficStats VpnStack::traffic_stats() const {
    return connections->traffic_stats(connection_table::now_millis());
}

connection_table::ConnectionExport VpnStack::export_connections() const { return connections->export_connections(); }

std::vector<fake_dns::FakeDnsSnapshotItem> VpnStack::export_fake_dns() const {
    return fake_dns_map ? fake_dns_map->snapshot() : std::vector<fake_dns::FakeDnsSnapshotItem>{};
}

std::vector<std::uint64_t> VpnStack::active_connection_stats() const { return worker_load->live_counts(); }

}  // namespace vpn_stack
