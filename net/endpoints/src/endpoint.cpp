/*
 * Turns a stored upstream into what connecting to it needs: TLS settings, the address of the first
 * hop, and a readable refusal for settings that can't be spoken. The functions keep no state, and
 * the variant's active alternative decides the result. Choosing the hop does not check support, so
 * a caller has to ask check_supported itself. The hash at the end goes with the defaulted
 * equality, so equal records find the same map entry.
 */
#include "net/endpoints/endpoint.hpp"

#include <functional>

#include <fmt/format.h>

namespace net {

TlsClientConfig TrojanEndpoint::tls_config() const {
    return TlsClientConfig{{"h2", "http/1.1"}, sni, skip_cert_verify};
}

TlsClientConfig Hysteria2Endpoint::tls_config() const {
    return TlsClientConfig{{"h3"}, sni, skip_cert_verify};
}

// Callable only on an rvalue, since the record is moved out to the caller. An argument left empty
// clears its field; the old value is not kept.
Hysteria2Endpoint Hysteria2Endpoint::with_optional_settings(std::optional<SharedText> new_obfs,
                                                            std::optional<SharedText> new_obfs_password,
                                                            std::optional<SharedText> new_pin_sha256) && {
    obfs = std::move(new_obfs);
    obfs_password = std::move(new_obfs_password);
    pin_sha256 = std::move(new_pin_sha256);
    return std::move(*this);
}

std::string_view protocol_name(const ProxyEndpoint& endpoint) noexcept {
    // Indexed by the variant's position, so the order must follow the alternatives of
    // ProxyEndpoint: index 2 is Shadowsocks.
    static constexpr std::string_view names[] = {"direct", "trojan", "shadowsocks", "hysteria2"};
    return names[endpoint.index()];
}

namespace proxy {

ProxyConnectParam connection_param(const ProxyEndpoint& endpoint, ProxyConnectParam target) {
    return std::visit(
        [&](const auto& upstream) -> ProxyConnectParam {
            if constexpr (std::is_same_v<std::decay_t<decltype(upstream)>, DirectEndpoint>) {
                // `target` is this function's own copy, so moving it out leaves the caller's value
                // alone.
                return std::move(target);
            } else {
                return ProxyConnectParam::from_domain(upstream.server, upstream.port);
            }
        },
        endpoint);
}

common::Result<void> check_supported(const ProxyEndpoint& endpoint) {
    if (const auto* ss = std::get_if<ShadowsocksEndpoint>(&endpoint);
        ss && ss->cipher != ShadowsocksCipher::Aes128Gcm) {
        return common::fail(fmt::format(
            "shadowsocks server {}:{} uses a cipher other than aes-128-gcm, which is not supported",
            ss->server, ss->port));
    }
    if (const auto* hy2 = std::get_if<Hysteria2Endpoint>(&endpoint); hy2 && hy2->obfs && !hy2->obfs->empty()) {
        return common::fail(fmt::format("hysteria2 server {}:{} asks for obfuscation {}, which is not supported",
                                        hy2->server, hy2->port, *hy2->obfs));
    }
    return {};
}

}  // namespace proxy

}  // namespace net

namespace {

// The result depends on the order of the calls, so equal values in swapped fields normally give
// different seeds.
void mix(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void mix_optional(std::size_t& seed, const std::optional<T>& value) noexcept {
    // Presence goes in before the value, so an absent rate and a rate of 0 feed different input.
    mix(seed, value.has_value());
    if (value) mix(seed, std::hash<T>{}(*value));
}

}  // namespace

// A field added to the struct joins the equality by itself but has to be added here by hand.
std::size_t std::hash<net::Hysteria2Endpoint>::operator()(const net::Hysteria2Endpoint& e) const noexcept {
    std::size_t seed = 0;
    mix(seed, std::hash<net::SharedText>{}(e.password));
    mix(seed, std::hash<net::SharedText>{}(e.server));
    mix(seed, e.port);
    mix(seed, std::hash<net::SharedText>{}(e.sni));
    mix(seed, e.skip_cert_verify);
    mix_optional(seed, e.obfs);
    mix_optional(seed, e.obfs_password);
    mix_optional(seed, e.pin_sha256);
    mix_optional(seed, e.receive_bps);
    return seed;
}
