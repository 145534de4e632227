/*
 * Turns configured settings into what the engine runs on. A routing mode that names one server
 * becomes a proxy endpoint that can be used as it stands, while other modes yield nothing and need
 * routing data from elsewhere. A Config is reduced to the settings in force, with features that
 * are switched off left out.
 */
#include "vpn_stack/routing/config.hpp"

namespace vpn_stack {

std::optional<net::ProxyEndpoint> RoutingMode::fixed_endpoint() const {
    return std::visit(
        [](const auto& mode) -> std::optional<net::ProxyEndpoint> {
            using Mode = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<Mode, Hysteria2>) {
                return net::Hysteria2Endpoint{mode.password, mode.server, mode.port, mode.sni, mode.skip_cert_verify};
            } else if constexpr (std::is_same_v<Mode, Direct>) {
                return net::DirectEndpoint{};
            } else if constexpr (std::is_same_v<Mode, Shadowsocks>) {
                return net::ShadowsocksEndpoint{mode.password, mode.server, mode.obfs_host.value_or(""), mode.port,
                                                /*tfo=*/false, mode.obfs, /*udp_relay=*/false};
            } else if constexpr (std::is_same_v<Mode, Trojan>) {
                return net::TrojanEndpoint{mode.password, mode.server, mode.sni, mode.port, mode.skip_cert_verify};
            } else {
                // Reached by the database mode, among others: start_routing takes the empty result
                // as the sign to compile rules from a database.
                return std::nullopt;
            }
        },
        kind);
}

EffectiveSettings effective_settings(Config config) {
    EffectiveSettings settings;
    settings.routing = std::move(config.routing);
    settings.config_dir = std::move(config.config_dir);
    if (config.tun && config.tun_enabled) settings.tun = std::move(config.tun);
    settings.fake_dns = config.fake_dns;
    if (settings.tun && !settings.fake_dns) {
        settings.fake_dns = FakeDnsSettings{std::nullopt, std::nullopt, SocketAddr::v4({198, 18, 0, 2}, 53)};
    }
    if (config.http_proxy_enabled) settings.http_proxy_listen = config.http_proxy_listen;
    return settings;
}

}  // namespace vpn_stack
