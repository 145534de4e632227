#pragma once
// A TUN device in a client namespace and, standing in for the engine, the threads that carry
// its traffic: one reader feeding the flow dispatcher, worker threads that serve each TCP flow
// with the endpoint and the two stages and relay it over a direct TCP connection, and the UDP
// thread with the NAT table. The relay threads live in the uplink rig's "engine" namespace,
// whose veth pair leads to a "server" namespace.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "net/tun_relay/nat_table.hpp"
#include "net/tun_relay/udp_nat.hpp"
#include "testing_support/netns.hpp"
#include "tun_rig.hpp"

namespace net::tun::relay_testing {

// Where the UDP thread sends a datagram; none refuses it with an ICMP port unreachable.
using UdpRoute = std::function<std::optional<runtime::SocketAddr>(const TunUdpSegment&)>;

// Takes over the UDP side: gets the dispatcher's UDP channel and the device descriptor, on a
// thread inside the "engine" namespace (threads it starts stay there).
using UdpTakeover = std::function<void(runtime::Receiver<TunUdpSegment> datagrams, int tun_fd)>;

struct RelayOptions {
    std::size_t workers = 1;
    // Every TCP flow is relayed to this address, whatever the client dialled.
    runtime::SocketAddr tcp_target;
    UdpRoute udp_route;
    // When set, the rig's own UDP thread does not run and `udp_route` is unused.
    UdpTakeover udp_takeover;
    // The device's mode; the rig's reader and writers follow it (a takeover's writer must too).
    TunDeviceMode mode = TunDeviceMode::Plain;
};

class RelayRig {
public:
    static common::Result<std::unique_ptr<RelayRig>> start(RelayOptions options);
    ~RelayRig();

    const testing_support::NetNamespace& client() const { return tun_.netns(); }
    const testing_support::UplinkRig& uplink() const { return uplink_; }
    // Flows each worker has served so far.
    std::vector<std::uint64_t> flows_per_worker() const;
    std::shared_ptr<nat_table::GlobalTunNatTable> table() const { return table_; }

private:
    using Message = std::variant<int, nat_table::TunTcpNewConnection>;

    RelayRig(::net::tun::testing::TunRig tun, testing_support::UplinkRig uplink, RelayOptions options)
        : tun_(std::move(tun)), uplink_(std::move(uplink)), options_(std::move(options)) {}

    void read_device();

    ::net::tun::testing::TunRig tun_;
    testing_support::UplinkRig uplink_;
    RelayOptions options_;
    std::shared_ptr<nat_table::GlobalTunNatTable> table_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> served_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::thread reader_;
};

}  // namespace net::tun::relay_testing
