// One TCP stream through the user-space endpoint and a TUN device in a namespace, beside
// the same transfer between two namespaces over a plain veth pair (kernel TCP on both ends).
// Prints both rates and their ratio. Needs root. Usage: tun_tcp_throughput [MiB [down|up|veth]];
// naming one transfer runs only that one (for profiling).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "tun_rig.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using net::tun::testing::ClientPlan;
using net::tun::testing::EndpointPlan;
using net::tun::testing::TunRig;

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// The endpoint sends (`download`) or receives `bytes` over the device.
double tun_rate(std::uint64_t bytes, bool download) {
    auto rig = TunRig::create(net::tun::TunDeviceMode::Offload);
    if (!rig) {
        std::fprintf(stderr, "tun rig: %s\n", rig.error().what().c_str());
        std::exit(1);
    }
    EndpointPlan ep{.send_bytes = download ? bytes : 0, .limit = std::chrono::seconds(600), .verify = false};
    ClientPlan cl{.send_bytes = download ? 0 : bytes, .verify = false};
    const auto start = Clock::now();
    net::tun::testing::EndpointResult er;
    std::thread endpoint([&] { er = net::tun::testing::run_endpoint(*rig, ep); });
    const auto cr = net::tun::testing::run_client(rig->netns(), cl);
    endpoint.join();
    const auto took = Clock::now() - start;
    if (!cr.error.empty() || !er.error.empty() || (download ? cr.received : er.received) != bytes) {
        std::fprintf(stderr, "tun transfer failed: %s %s\n", cr.error.c_str(), er.error.c_str());
        std::exit(1);
    }
    return mib_per_s(bytes, took);
}

double veth_rate(std::uint64_t bytes) {
    auto a = testing_support::NetNamespace::create("bench-a");
    auto b = testing_support::NetNamespace::create("bench-b");
    if (!a || !b) std::exit(1);
    if (!testing_support::add_veth_pair({&*a, "va", "192.0.2.1/24"}, {&*b, "vb", "192.0.2.2/24"})) std::exit(1);
    int listener = -1;
    {
        auto in_b = b->enter();
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9000);
    inet_pton(AF_INET, "192.0.2.2", &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) std::exit(1);
    int client = -1;
    {
        auto in_a = a->enter();
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    const auto start = Clock::now();
    std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        std::vector<std::uint8_t> buf(1 << 16, 0x5a);
        std::uint64_t left = bytes;
        while (left > 0) {
            const ssize_t n = ::send(c, buf.data(), std::min<std::uint64_t>(buf.size(), left), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
        }
        ::close(c);
    });
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    server.join();
    const auto took = Clock::now() - start;
    ::close(client);
    ::close(listener);
    if (got != bytes) std::exit(1);
    return mib_per_s(bytes, took);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = testing_support::netns_unavailable_reason()) {
        std::fprintf(stderr, "skipped: %s\n", why->c_str());
        return 0;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t bytes = mib * 1024 * 1024;
    if (argc > 2) {
        const std::string_view only = argv[2];
        const double rate = only == "down" ? tun_rate(bytes, true) : only == "up" ? tun_rate(bytes, false) : veth_rate(bytes);
        std::printf("%s: %.1f MiB/s\n", argv[2], rate);
        return 0;
    }
    const double down = tun_rate(bytes, true);
    const double up = tun_rate(bytes, false);
    const double veth = veth_rate(bytes);
    std::printf("one stream of %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("  endpoint -> kernel over tun: %8.1f MiB/s  (%.2f of veth)\n", down, down / veth);
    std::printf("  kernel -> endpoint over tun: %8.1f MiB/s  (%.2f of veth)\n", up, up / veth);
    std::printf("  kernel -> kernel over veth:  %8.1f MiB/s\n", veth);
    return 0;
}
