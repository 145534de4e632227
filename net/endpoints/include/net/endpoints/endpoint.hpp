#pragma once
// The upstream a route selects (direct, or one Trojan, Shadowsocks or Hysteria2 server), the
// TLS settings derived from it, and the connect target of the first outbound hop. Plain values:
// nothing here does I/O, and copies share their texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/shared_text.hpp"
#include "runtime/connect_addr.hpp"
#include "runtime/io_trait.hpp"
#include "zbytes/bytes_list.hpp"

namespace net {

using common::SharedText;

// What the TLS stages and the QUIC handshake need of an endpoint.
struct TlsClientConfig {
    // Offered application protocols, in preference order.
    std::vector<std::string> alpn;
    SharedText server_name;
    bool skip_cert_verify = false;

    bool operator==(const TlsClientConfig&) const = default;
};

struct TrojanEndpoint {
    SharedText password;
    SharedText server;
    // Sent as SNI and matched against the certificate.
    SharedText sni;
    std::uint16_t port = 0;
    bool skip_cert_verify = false;

    // ALPN "h2" then "http/1.1", the server name from `sni`.
    TlsClientConfig tls_config() const;

    bool operator==(const TrojanEndpoint&) const = default;
};

// The only cipher the Shadowsocks stages speak is AES-128-GCM; a server stored with another
// one is kept as `Unsupported` so that it is refused instead of spoken to wrongly.
enum class ShadowsocksCipher : std::uint8_t { Aes128Gcm, Unsupported };

struct ShadowsocksEndpoint {
    SharedText password;
    SharedText server;
    // Host of the HTTP obfuscation request; empty means `server`.
    SharedText obfs_host;
    std::uint16_t port = 0;
    bool tfo = false;
    bool obfs = false;
    bool udp_relay = false;
    ShadowsocksCipher cipher = ShadowsocksCipher::Aes128Gcm;

    bool operator==(const ShadowsocksEndpoint&) const = default;
};

// Equality and hashing cover every field: the whole record keys a worker's shared QUIC session.
struct Hysteria2Endpoint {
    SharedText password;
    SharedText server;
    std::uint16_t port = 0;
    SharedText sni;
    bool skip_cert_verify = false;
    // Obfuscation type and password as stored; no stage applies them (see `check_supported`).
    std::optional<SharedText> obfs;
    std::optional<SharedText> obfs_password;
    // Expected SHA-256 of the server's leaf certificate.
    std::optional<SharedText> pin_sha256;
    // Receive rate announced during authentication, in bits per second.
    std::optional<std::uint64_t> receive_bps;

    // ALPN "h3", the server name from `sni`.
    TlsClientConfig tls_config() const;
    // Replaces the three optional texts; every other field stays.
    Hysteria2Endpoint with_optional_settings(std::optional<SharedText> new_obfs,
                                             std::optional<SharedText> new_obfs_password,
                                             std::optional<SharedText> new_pin_sha256) &&;

    bool operator==(const Hysteria2Endpoint&) const = default;
};

struct DirectEndpoint {
    bool operator==(const DirectEndpoint&) const = default;
};

using ProxyEndpoint = std::variant<DirectEndpoint, TrojanEndpoint, ShadowsocksEndpoint, Hysteria2Endpoint>;

inline bool is_direct(const ProxyEndpoint& endpoint) noexcept {
    return std::holds_alternative<DirectEndpoint>(endpoint);
}

// "direct", "trojan", "shadowsocks" or "hysteria2".
std::string_view protocol_name(const ProxyEndpoint& endpoint) noexcept;

// A connect target as the upstream protocols see it: the same value as the chain's
// `runtime::ConnectAddr`.
using ProxyConnectParam = runtime::ConnectAddr;

namespace proxy {

// Where the first outbound hop goes: the target itself for Direct, else the proxy server's
// host and port (as a host name, also when the server is an address literal).
ProxyConnectParam connection_param(const ProxyEndpoint& endpoint, ProxyConnectParam target);

// Fails with a readable text when no stage can speak to this endpoint as stored: Hysteria2
// obfuscation, which nothing applies, and a Shadowsocks cipher other than AES-128-GCM.
common::Result<void> check_supported(const ProxyEndpoint& endpoint);

}  // namespace proxy

// What an inbound side (a TUN flow or a local proxy client) hands the runner for one new
// client connection.
struct InboundResult {
    // A proxy the client chose by identifier, overriding the rules.
    std::optional<std::int32_t> forced_proxy_id;
    // Where the client wants to go; routing derives the upstream's target from it.
    runtime::ConnectAddr target;
    // Head of the client-to-server direction.
    std::unique_ptr<runtime::SourceStage> device_to_internet;
    // Last stage of the server-to-client direction.
    std::unique_ptr<runtime::SinkStage> internet_to_device;
    // Client bytes read before the chain exists; they are sent first.
    zbytes::BytesList prefetched;
    // The client's sending direction already ended while its first bytes were read.
    bool device_to_internet_eof = false;

    // Appends `more` behind the bytes already prefetched and records whether the client ended.
    InboundResult with_device_to_internet_prefetched(zbytes::BytesList more, bool eof) && {
        prefetched.append(std::move(more));
        device_to_internet_eof = eof;
        return std::move(*this);
    }
};

}  // namespace net

template <>
struct std::hash<net::Hysteria2Endpoint> {
    std::size_t operator()(const net::Hysteria2Endpoint& endpoint) const noexcept;
};
