#pragma once
// The engine's "tun-udp" thread: every UDP datagram the TUN readers take from the device
// comes here from the packet dispatcher. DNS queries to the TUN DNS address are answered with
// fake addresses and written back into the device; fake destinations become the real address
// recorded for them (unmapped fake and reserved ones are dropped); a QUIC-looking datagram
// whose route is not direct is refused with an ICMP port unreachable; everything else leaves
// directly through the UDP NAT table. The engine proxies no UDP.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "fake_dns/handler/query_handler.hpp"
#include "fake_dns/pool/mapping.hpp"
#include "net/tun_relay/udp_nat.hpp"
#include "net/tun_relay/udp_segment.hpp"
#include "runtime/channel.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"
#include "vpn_stack/engine/engine_thread.hpp"
#include "vpn_stack/routing/config.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"

namespace vpn_stack::udp {

// DNS through the device to `address` is answered by the fake DNS of `context`.
struct TunFakeDns {
    runtime::SocketAddr address;
    std::shared_ptr<const fake_dns::FakeDnsContext> context;
};

// What the thread is started with.
struct TunUdpThreadParts {
    // The receiving end of the dispatcher's UDP channel.
    runtime::Receiver<net::tun::TunUdpSegment> datagrams;
    // Where replies, fake-DNS answers and ICMP refusals go into the device.
    std::shared_ptr<TunPacketWriter> writer;
    // The device's packets carry the 4-byte packet-information header.
    bool packet_info = false;
    // None: QUIC-looking datagrams are not routed and go direct like any other.
    std::shared_ptr<const routing_runtime::RoutingRuntime> routing;
    // None without fake DNS: destinations are never translated.
    std::shared_ptr<const fake_dns::FakeDnsMap> fake_map;
    // None without fake DNS or without a TUN DNS address.
    std::optional<TunFakeDns> fake_dns;
};

// The running "tun-udp" thread. It ends when the dispatcher's side of the channel is gone,
// or when the handle goes: the destructor stops the thread's loop and joins it; the NAT
// table's sockets are closed by then.
class TunUdpThread {
public:
    // Starts the thread (1 MiB stack, signals blocked). Fails without a writer.
    static common::Result<TunUdpThread> spawn(TunUdpThreadParts parts);

    TunUdpThread(TunUdpThread&&) noexcept = default;
    TunUdpThread& operator=(TunUdpThread&&) = delete;
    TunUdpThread(const TunUdpThread&) = delete;
    TunUdpThread& operator=(const TunUdpThread&) = delete;
    ~TunUdpThread();

private:
    TunUdpThread(runtime::Sender<char> stop, EngineThread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}

    // Dropped to end the thread.
    std::optional<runtime::Sender<char>> stop_;
    EngineThread thread_;
};

// Whether a UDP payload looks like a QUIC long-header packet: at least 7 bytes, the first
// 0xC0 or above, and a version (bytes 1-4) other than zero.
bool looks_like_quic_long_header(std::span<const std::uint8_t> payload) noexcept;

// The thread's state on its own runtime: decides what happens to each datagram. Everything
// here is confined to the thread that created it.
class TunUdpRelay {
public:
    // The NAT table is made here, for `writer`, on the calling thread's runtime.
    TunUdpRelay(std::shared_ptr<net::tun::TunPacketWriter> writer, bool packet_info,
                std::shared_ptr<const routing_runtime::RoutingRuntime> routing,
                std::shared_ptr<const fake_dns::FakeDnsMap> fake_map, std::optional<TunFakeDns> fake_dns);

    // Handles datagrams until the channel or `stop` closes, removing idle NAT flows every
    // 30 s; then closes the NAT table's sockets and stops the thread's loop.
    static runtime::Task<void> run(std::unique_ptr<TunUdpRelay> relay,
                                   runtime::Receiver<net::tun::TunUdpSegment> datagrams, runtime::Receiver<char> stop);

    // One datagram, to completion; never waits (a fake-DNS query gets a task of its own).
    void handle_packet(net::tun::TunUdpSegment datagram);

    const std::shared_ptr<net::tun::udp::TunUdpNatTable>& nat() const noexcept { return nat_; }

private:
    std::shared_ptr<net::tun::udp::TunUdpNatTable> nat_;
    std::shared_ptr<const routing_runtime::RoutingRuntime> routing_;
    std::shared_ptr<const fake_dns::FakeDnsMap> fake_map_;
    std::optional<TunFakeDns> fake_dns_;
    // Fake-DNS queries being answered; beyond the bound a query is dropped.
    std::shared_ptr<std::size_t> queries_in_flight_;
};

}  // namespace vpn_stack::udp
