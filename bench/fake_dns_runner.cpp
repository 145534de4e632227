// Runs the engine with only its fake-DNS UDP server until SIGTERM or SIGINT, for benchmarks.
// The upstream comes from VPN_STACK_DNS_SERVERS.
//
//   fake_dns_runner --port PORT
//
// Prints "listening on ADDRESS" once the server answers.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log.hpp"
#include "vpn_stack/engine/engine.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--port") {
        std::fprintf(stderr, "usage: fake_dns_runner --port PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[2]);
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: fake_dns_runner --port PORT\n");
        return 2;
    }
    vpn_stack::Config config;
    config.routing.kind = vpn_stack::RoutingMode::Direct{};
    config.http_proxy_enabled = false;
    config.fake_dns = vpn_stack::FakeDnsSettings{runtime::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port)),
                                                 std::nullopt, std::nullopt};
    common::log::set_level(common::log::Level::Warn);

    // Blocked before any engine thread exists, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto stack = vpn_stack::vpn_start(std::move(config));
    if (!stack || !stack->fake_dns_udp_addr) {
        std::fprintf(stderr, "engine start failed%s\n", stack ? "" : (": " + stack.error().message).c_str());
        return 1;
    }
    std::printf("listening on %s\n", stack->fake_dns_udp_addr->to_string().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
