#pragma once
// The TUN device of TUN mode and every change TUN mode makes to the routing table: the device
// (/dev/net/tun in offload mode, no packet-information prefix) with 198.18.0.1/15 and MTU 1380,
// its reader and writer handed to the engine once, the upstream default route (skipping the TUN and other
// virtual devices), and the split device routes 0.0.0.0/1 and 128.0.0.0/1.
//
// On Linux the engine's outbound sockets are bound to the upstream device (SO_BINDTODEVICE),
// and a bound socket only uses routes through that device, so the split routes need no
// interface-scoped copies: the upstream is only recorded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "net/tun/device.hpp"
#include "vpn_stack/routing/config.hpp"

namespace helper_service::platform {

// The upstream default route.
struct DefaultRoute {
    std::string interface;
    std::uint32_t interface_index = 0;
    // None for a default route without a gateway (a point-to-point or link-level upstream).
    std::optional<std::string> gateway;

    bool operator==(const DefaultRoute&) const = default;
};

// `DefaultRoute { interface: "up-a", interface_index: 3, gateway: Some("192.0.2.2") }`.
std::string debug_string(const DefaultRoute& route);
std::string debug_string(const std::optional<DefaultRoute>& route);

// Interfaces that never count as upstream: the excluded one (our TUN), other tunnels and
// virtual devices ("tun", "tap", "wg", "docker", "virbr", "br-" prefixes) and "lo". Virtual
// Ethernet pairs ("veth") do count.
bool is_ignored_route_interface(std::string_view name, std::string_view excluded);

// What the engine configuration takes from the device.
struct TunStackConfig {
    vpn_stack::TunSettings tun;
    bool tun_enabled = true;
};

class TunDevice {
public:
    static constexpr const char* kAddress = "198.18.0.1";
    static constexpr int kPrefixLength = 15;
    static constexpr unsigned kMtu = 1380;
    // The MTU stays that of one packet; TCP crosses the device in super-packets of up to
    // 64 KiB (the kernel's GSO one way, the writer's joined segments the other), each one read
    // or write.
    static constexpr net::tun::TunDeviceMode kMode = net::tun::TunDeviceMode::Offload;
    static constexpr std::size_t kPacketChannelCapacity = 32;
    static constexpr const char* kSplitRoutes[2] = {"0.0.0.0/1", "128.0.0.0/1"};

    // Creates the device in the caller's network namespace ("failed to create TUN device: {}").
    // The split routes are recorded in `journal` before they are installed.
    static common::Result<std::unique_ptr<TunDevice>> open(
        std::shared_ptr<ChangeJournal> journal = ChangeJournal::system());

    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    // Removes the split routes (errors ignored) and stops the reader, so the device goes away
    // once the engine drops the reader and writer.
    ~TunDevice();

    const std::string& name() const noexcept { return name_; }
    unsigned interface_index() const noexcept { return index_; }

    // The reader and writer, once: "TUN device IO has already been consumed" afterwards.
    common::Result<TunStackConfig> stack_config();

    // The first usable IPv4 default route by metric, none when there is none.
    common::Result<std::optional<DefaultRoute>> default_route() const;
    common::Result<std::optional<std::string>> default_route_interface() const;

    // Installs (or re-asserts) the split routes and records the upstream.
    common::Result<void> setup_routes_with_scoped_route(const std::optional<DefaultRoute>& upstream);
    common::Result<void> setup_routes() { return setup_routes_with_scoped_route(std::nullopt); }
    // Removes the split routes; routes already gone count as removed.
    common::Result<void> restore_routes();

    std::optional<DefaultRoute> scoped_route() const;

    // Makes a running read loop return; called by the destructor too.
    void stop_reading();

    struct Io;

private:
    TunDevice(std::string name, unsigned index, std::shared_ptr<Io> io, std::shared_ptr<ChangeJournal> journal);

    std::string name_;
    unsigned index_ = 0;
    std::shared_ptr<ChangeJournal> journal_;
    mutable std::mutex io_mutex_;
    std::shared_ptr<Io> io_;
    bool io_taken_ = false;
    mutable std::mutex route_mutex_;
    std::optional<DefaultRoute> scoped_route_;
};

}  // namespace helper_service::platform
