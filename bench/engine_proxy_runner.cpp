// Runs the engine as a local HTTP proxy until SIGTERM or SIGINT, for benchmarks.
//
//   engine_proxy_runner --port PORT [--config-dir DIR]
//   engine_proxy_runner --port PORT --direct
//   engine_proxy_runner --port PORT --shadowsocks HOST SERVER_PORT PASSWORD [--obfs HOST]
//   engine_proxy_runner --port PORT --trojan HOST SERVER_PORT PASSWORD SNI [--insecure]
//
// Prints "listening on ADDRESS" once the proxy accepts clients, and on SIGUSR1 one line
// "memory rss_kb=N heap_in_use=N" (resident size and the allocator's bytes in use).
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: engine_proxy_runner --port PORT [--config-dir DIR | --direct | "
                 "--shadowsocks HOST SERVER_PORT PASSWORD [--obfs HOST] | "
                 "--trojan HOST SERVER_PORT PASSWORD SNI [--insecure]]\n");
    return 2;
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    vpn_stack::Config config;
    std::optional<int> port;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--config-dir" && i + 1 < argc) {
            config.config_dir = argv[++i];
        } else if (arg == "--direct") {
            config.routing.kind = vpn_stack::RoutingMode::Direct{};
        } else if (arg == "--shadowsocks" && i + 3 < argc) {
            vpn_stack::RoutingMode::Shadowsocks ss;
            ss.server = argv[++i];
            ss.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
            ss.password = argv[++i];
            if (i + 2 < argc && std::string_view(argv[i + 1]) == "--obfs") {
                ss.obfs = true;
                ++i;
                ss.obfs_host = argv[++i];
            }
            config.routing.kind = std::move(ss);
        } else if (arg == "--trojan" && i + 4 < argc) {
            vpn_stack::RoutingMode::Trojan trojan;
            trojan.server = argv[++i];
            trojan.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
            trojan.password = argv[++i];
            trojan.sni = argv[++i];
            if (i + 1 < argc && std::string_view(argv[i + 1]) == "--insecure") {
                trojan.skip_cert_verify = true;
                ++i;
            }
            config.routing.kind = std::move(trojan);
        } else {
            return usage();
        }
    }
    if (!port || *port < 0 || *port > 65535) {
        return usage();
    }
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(*port));
    // Per-connection lines would dominate what is measured.
    common::log::set_level(common::log::Level::Warn);

    // Blocked before any engine thread exists, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto stack = vpn_stack::vpn_start(std::move(config));
    if (!stack) {
        std::fprintf(stderr, "engine start failed: %s\n", stack.error().message.c_str());
        return 1;
    }
    std::printf("listening on %s\n", stack->http_proxy_addr->to_string().c_str());
    std::fflush(stdout);
    for (;;) {
        int signal = 0;
        sigwait(&stop, &signal);
        if (signal != SIGUSR1) {
            return 0;
        }
        std::printf("memory rss_kb=%ld heap_in_use=%zu\n", resident_kb(), mallinfo2().uordblks);
        std::fflush(stdout);
    }
}
