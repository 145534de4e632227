#pragma once
// One TCP flow of the TUN device on its worker. The flow's task decides from the SYN whether
// the flow may exist (a refused target gets a reset and leaves no record), builds the
// user-space endpoint, waits up to 50 ms for the client's first payload, hands the flow to the
// runner like a local-proxy connection, and then keeps feeding the flow's segments into the
// endpoint, yielding the worker after a bounded amount of work. A flow to the TUN DNS address
// is DNS over TCP and is answered by the fake DNS on the worker instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "dns/resolver/resolver.hpp"
#include "net/tun/device_writer.hpp"
#include "net/tun/tcb.hpp"
#include "net/tun_relay/nat_table.hpp"
#include "net/tun_relay/tcp_stages.hpp"
#include "runtime/io/abort_signal.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"
#include "vpn_stack/engine/runner.hpp"
#include "vpn_stack/engine/tun_udp_thread.hpp"
#include "vpn_stack/engine/worker_message.hpp"
#include "vpn_stack/records/connection_table.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"

namespace vpn_stack::tun {

// The prefetch waits this long for the client's first payload.
inline constexpr std::chrono::milliseconds kPrefetchWait{50};
// One turn of the segment feeder: at most this many deliveries or this much payload.
inline constexpr std::uint64_t kFeederSegmentsPerTurn = 63;
inline constexpr std::uint64_t kFeederBytesPerTurn = 256 * 1024;

// What a worker of an engine with a TUN side holds for its flows.
struct TunContext {
    std::shared_ptr<net::tun::TunPacketWriter> writer;
    std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> dispatcher;
    bool packet_info = false;
    // DNS over TCP to the TUN DNS address is answered by the fake DNS, as its datagrams are.
    std::optional<udp::TunFakeDns> dns;
};

// The shared engine objects a flow's task uses.
struct TunFlowServices {
    TunContext tun;
    std::shared_ptr<dns::Resolver> resolver;
    std::shared_ptr<routing_runtime::RoutingRuntime> routing;
    std::shared_ptr<connection_table::ConnectionTable> connections;
};

// The endpoint of one flow and the two inbound stages over it.
struct TunTcpEndpoint {
    net::tun::tcp::TcbRef record;
    net::tun::tcp::RuntimeTunTcpConnectionHandle handle;
    std::unique_ptr<net::tun::tcp::TunDeviceToInternetSourceStage> device_to_internet;
    std::unique_ptr<net::tun::tcp::TunInternetToDeviceSinkStage> internet_to_device;
};

// The task of one new flow; `abort_signal` is the worker's network generation.
runtime::Task<void> run_tun_tcp_connection(worker::TunConnection flow, TunFlowServices services,
                                           runtime::AbortSignal abort_signal);

// Runs the flow's connection to its end; an error outcome resets the client's side.
runtime::Task<void> run_tun_connection_runner(net::tun::SocketId flow, runner::Runner runner,
                                              net::InboundResult inbound, runtime::AbortSignal parent,
                                              net::tun::tcp::RuntimeTunTcpConnectionHandle handle,
                                              std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> dispatcher);

TunTcpEndpoint new_tun_tcp_endpoint(const net::tun::SocketId& flow, std::uint64_t connection_id, bool packet_info,
                                    std::shared_ptr<net::tun::TunPacketWriter> writer);

// The reset that answers a SYN for which no connection will exist (RFC 793's reset for a
// segment that meets no connection), from the address the client dialled back to the client.
common::IoResult<void> write_syn_rejection_rst(const net::tun::TunTcpSegment& syn, bool packet_info,
                                               net::tun::TunPacketWriter& writer);

// Takes the flow out of the dispatcher; a flow already gone is no error.
void remove_tun_flow(net::tun::nat_table::GlobalTunNatTable& dispatcher, const net::tun::SocketId& flow);

}  // namespace vpn_stack::tun
