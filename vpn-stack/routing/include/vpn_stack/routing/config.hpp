#pragma once
// The one value an engine is started from: where route decisions come from, the TUN device's
// packet input and output, the local HTTP proxy listener and the fake-DNS servers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/tun/device_writer.hpp"
#include "runtime/channel.hpp"
#include "runtime/socket_addr.hpp"
#include "zbytes/bytes.hpp"

namespace vpn_stack {

using runtime::SocketAddr;

// Where route decisions come from: one fixed upstream for every connection, or the rules
// compiled from the configuration database.
struct RoutingMode {
    struct Hysteria2 {
        std::string server;
        std::uint16_t port = 0;
        std::string password;
        std::string sni;
        bool skip_cert_verify = false;
    };
    struct Direct {};
    struct Shadowsocks {
        std::string server;
        std::uint16_t port = 0;
        std::string password;
        std::optional<std::string> obfs_host;
        bool obfs = false;
    };
    struct Trojan {
        std::string server;
        std::uint16_t port = 0;
        std::string password;
        std::string sni;
        bool skip_cert_verify = false;
    };
    struct Database {
        // Only read the store: never create or migrate it (the root helper reading a user's
        // store must not write there).
        bool read_only = false;
    };

    std::variant<Hysteria2, Direct, Shadowsocks, Trojan, Database> kind = Database{};

    bool is_database() const noexcept { return std::holds_alternative<Database>(kind); }
    // The upstream of a fixed kind; none for Database.
    std::optional<net::ProxyEndpoint> fixed_endpoint() const;
};

// What a TUN reader's callback answers for each packet.
enum class TunReadControl { Continue, Stop };

// Reads the device's packets one at a time and hands each to the callback; run once. Returns
// when the callback says stop (success) or reading fails (the error).
class TunReadLoop {
public:
    virtual ~TunReadLoop() = default;
    virtual common::IoResult<void> run(const std::function<TunReadControl(zbytes::Bytes packet)>& on_packet) = 0;
    // Makes a running (or later) `run` return soon, also while no packet arrives; callable
    // from any thread. The engine calls it when it is released.
    virtual void stop() = 0;
};

// The device's packet writer, the one the TUN side's endpoints and tables write through: the
// helper's device, or the host's callback through the C interface. Called from several threads
// at once (each worker and the UDP thread), each batch whole and in order.
using net::tun::TunPacketWriter;

// The TUN device's side of an engine, handed over whole and consumed by it.
struct TunSettings {
    // Worker i writes through entry i when there is one, else through `writer`.
    std::vector<std::shared_ptr<TunPacketWriter>> worker_writers;
    // One reader thread per entry.
    std::vector<std::unique_ptr<TunReadLoop>> readers;
    // Read by a single reader thread when `readers` is empty.
    std::optional<runtime::Receiver<zbytes::Bytes>> packet_channel;
    // Writes of workers without their own writer and of the TUN UDP thread.
    std::shared_ptr<TunPacketWriter> writer;
    // Every packet read and written carries the device's 4-byte packet-information header.
    bool packet_info = false;
};

struct FakeDnsSettings {
    std::optional<SocketAddr> udp_listen;
    std::optional<SocketAddr> tcp_listen;
    // DNS queries through the TUN device to this address get fake answers.
    std::optional<SocketAddr> tun_dns;

    bool operator==(const FakeDnsSettings&) const = default;
};

struct Config {
    RoutingMode routing;
    std::optional<std::string> config_dir;
    std::optional<TunSettings> tun;
    bool tun_enabled = false;
    // Loopback by default: the proxy has no authentication, and on every interface it would
    // relay anyone on the network through the user's proxies and into local-only services.
    SocketAddr http_proxy_listen = SocketAddr::v4({127, 0, 0, 1}, 8080);
    std::optional<FakeDnsSettings> fake_dns;
    bool http_proxy_enabled = true;
};

// What `vpn_start` runs with, derived from a configuration.
struct EffectiveSettings {
    RoutingMode routing;
    std::optional<std::string> config_dir;
    // Present only when the TUN side is used.
    std::optional<TunSettings> tun;
    // With a TUN side and nothing given: only the TUN DNS address 198.18.0.2:53.
    std::optional<FakeDnsSettings> fake_dns;
    // Absent when the listener is disabled.
    std::optional<SocketAddr> http_proxy_listen;
};

// The TUN side only when present and enabled; the default fake-DNS settings for a TUN side
// that has none; the listener address only when the listener is enabled.
EffectiveSettings effective_settings(Config config);

}  // namespace vpn_stack
