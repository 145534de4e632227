// One download through the engine's Hysteria2 route beside the same download through its
// Trojan route, in the same run: both throughputs and their ratio. Peers on loopback.

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"

int main() {
    using namespace vpn_stack;
    // Small enough for the helpers' 20 s curl limit under a sanitizer build.
    constexpr std::size_t kBytes = 100 * 1000 * 1000;
    engine_test::EnginePeers peers;
    auto certs = net::hysteria2::testing::TestCertificates::make();
    if (!certs.error.empty()) {
        std::fprintf(stderr, "certificates: %s\n", certs.error.c_str());
        return 1;
    }
    hysteria2_test::ServerOptions options;
    options.cert_file = certs.cert_file.string();
    options.key_file = certs.key_file.string();
    auto server = hysteria2_test::Hysteria2TestServer::start(options);
    if (!server) return 1;

    engine_test::ScopedEnv ca("SSL_CERT_FILE", peers.ca_file.string());
    engine_test::ScopedEnv workers("VPN_STACK_WORKER_THREADS", "1");
    testing::TestStore store;
    auto manager = vpn_config::ConfigManager::open(store.dir());
    auto trojan = manager->add_trojan_url("trojan", peers.trojan_link());
    auto hy2 = manager->add_hysteria2_url(
        "hy2", fmt::format("hysteria2://secret@127.0.0.1:{}?sni=hysteria.test&insecure=1&pinSHA256={}#hy2",
                           server->port(), certs.fingerprint_sha256));
    if (!trojan || !hy2) return 1;
    Config config;
    config.config_dir = store.dir().string();
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto stack = vpn_start(std::move(config));
    if (!stack) return 1;
    const std::uint16_t port = stack->http_proxy_addr->port;
    const std::string url = fmt::format("http://127.0.0.1:{}/big/{}", peers.origin_port, kBytes);

    const auto measure = [&](std::int64_t proxy_id) {
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            engine_test::curl_through_proxy(port, url, {.proxy_id = proxy_id, .output = "/dev/null"});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (result.exit_code != 0) {
            std::fprintf(stderr, "download failed: %s\n", result.output.c_str());
            return 0.0;
        }
        return static_cast<double>(kBytes) * 8 / took.count() / 1e6;
    };
    const double trojan_mbps = measure(*trojan);
    const double hy2_mbps = measure(*hy2);
    std::printf("trojan: %.0f Mbit/s\nhysteria2: %.0f Mbit/s\nhysteria2/trojan: %.2f\n", trojan_mbps, hy2_mbps,
                trojan_mbps > 0 ? hy2_mbps / trojan_mbps : 0.0);
    return trojan_mbps > 0 && hy2_mbps > 0 ? 0 : 1;
}
