// One TCP stream through the user-space endpoint and a TUN device in a namespace, beside
// the same transfer between two namespaces over a plain veth pair (kernel TCP on both ends).
// The device runs in both modes (offload: super-packets behind a virtio-net header; plain: one
// segment per system call). Each transfer runs ROUNDS times, interleaved, and the best of each
// is printed with its ratio to the veth pair's, so a busy machine skews them less. Needs root.
// Usage: tun_tcp_throughput [MiB [ROUNDS | down | up | plain-down | plain-up | veth]]; naming
// one transfer runs only that one, once (for profiling).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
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
double tun_rate(std::uint64_t bytes, bool download, net::tun::TunDeviceMode mode) {
    auto rig = TunRig::create(mode);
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
    using net::tun::TunDeviceMode;
    struct Transfer {
        const char* name;
        const char* label;
        std::function<double()> run;
        double best = 0;
    };
    std::vector<Transfer> transfers = {
        {"down", "endpoint -> kernel over tun, offload", [&] { return tun_rate(bytes, true, TunDeviceMode::Offload); }},
        {"up", "kernel -> endpoint over tun, offload", [&] { return tun_rate(bytes, false, TunDeviceMode::Offload); }},
        {"plain-down", "endpoint -> kernel over tun, plain", [&] { return tun_rate(bytes, true, TunDeviceMode::Plain); }},
        {"plain-up", "kernel -> endpoint over tun, plain", [&] { return tun_rate(bytes, false, TunDeviceMode::Plain); }},
        {"veth", "kernel -> kernel over veth", [&] { return veth_rate(bytes); }},
    };
    int rounds = 3;
    if (argc > 2) {
        const std::string_view arg = argv[2];
        for (Transfer& t : transfers) {
            if (arg == t.name) {
                std::printf("%s: %.1f MiB/s\n", t.label, t.run());
                return 0;
            }
        }
        rounds = std::max(1, std::atoi(argv[2]));
    }
    for (int round = 0; round < rounds; ++round) {
        for (Transfer& t : transfers) t.best = std::max(t.best, t.run());
    }
    const double veth = transfers.back().best;
    std::printf("one stream of %llu MiB, best of %d rounds\n", static_cast<unsigned long long>(mib), rounds);
    for (const Transfer& t : transfers) {
        std::printf("  %-38s %8.1f MiB/s", t.label, t.best);
        if (&t != &transfers.back()) std::printf("  (%.2f of veth)", t.best / veth);
        std::printf("\n");
    }
    return 0;
}
