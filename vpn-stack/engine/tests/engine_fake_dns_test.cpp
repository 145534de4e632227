// The engine's fake-DNS servers: dig over UDP and TCP gets fake answers that map back to the
// name, other queries reach the upstream (dnsmasq here), and releasing the engine ends the
// server threads and frees their addresses.
#include <gtest/gtest.h>

#include <algorithm>

#include "dns_test_support.hpp"
#include "engine_test_support.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using engine_test::ScopedEnv;
using runtime::SocketAddr;

// Passing port 0 lets the system choose a free port, which the engine reports back; passing known
// ports asks for exactly those addresses. With the HTTP proxy disabled, the DNS servers are the
// only local listeners configured here.
Config fake_dns_config(std::uint16_t udp_port, std::uint16_t tcp_port) {
    Config config;
    config.routing.kind = RoutingMode::Direct{};
    config.http_proxy_enabled = false;
    config.fake_dns = FakeDnsSettings{SocketAddr::v4({127, 0, 0, 1}, udp_port), SocketAddr::v4({127, 0, 0, 1}, tcp_port),
                                      std::nullopt};
    return config;
}

// Sorted, because threads are listed in no useful order and the tests compare whole vectors.
// Repeated names are kept, so a second server thread of the same name would show.
std::vector<std::string> fake_dns_threads() {
    auto names = engine_test::thread_names();
    std::erase_if(names, [](const std::string& name) { return !name.starts_with("fake-dns"); });
    std::sort(names.begin(), names.end());
    return names;
}

// With +short the output is only the answer data, one line per record, newline included. One try
// of five seconds bounds a silent server. If dig cannot be run, the test is marked failed and the
// result is empty.
std::string dig(std::uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5", "+short"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = testing_support::run_command(argv);
    EXPECT_TRUE(run) << run.error().what();
    return run ? run->output : "";
}

TEST(EngineFakeDns, ServersAnswerAndEndWithTheEngine) {
    if (!testing_support::have_program("dig") || !testing_support::have_program("dnsmasq")) {
        GTEST_SKIP() << "dig or dnsmasq is not installed";
    }
    auto dnsmasq = dns_test::Dnsmasq::start({"/site.test/192.0.2.10"}, "127.0.0.1", std::nullopt,
                                            {"--mx-host=site.test,mail.site.test,10"});
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().what();
    const ScopedEnv dns("VPN_STACK_DNS_SERVERS", dnsmasq->server());
    const ScopedEnv workers("VPN_STACK_WORKER_THREADS", "2");
    const auto before = fake_dns_threads();

    auto stack = vpn_start(fake_dns_config(0, 0));
    ASSERT_TRUE(stack) << stack.error().message;
    ASSERT_TRUE(stack->fake_dns_udp_addr && stack->fake_dns_tcp_addr);
    const SocketAddr udp = *stack->fake_dns_udp_addr;
    const SocketAddr tcp = *stack->fake_dns_tcp_addr;
    auto expected_threads = before;
    // Linux limits thread names to 15 characters, exactly the length of "fake-dns-tcp-ac".
    expected_threads.insert(expected_threads.end(), {"fake-dns-tcp", "fake-dns-tcp-ac", "fake-dns-udp"});
    std::sort(expected_threads.begin(), expected_threads.end());
    EXPECT_EQ(fake_dns_threads(), expected_threads);

    const std::string fake = dig(udp.port, {"site.test", "A"});
    ASSERT_TRUE(fake.starts_with("198.18.")) << fake;
    EXPECT_EQ(dig(udp.port, {"site.test", "A"}), fake);
    EXPECT_EQ(dig(tcp.port, {"+tcp", "site.test", "A"}), fake);
    EXPECT_EQ(dig(tcp.port, {"+tcp", "site.test", "MX"}), "10 mail.site.test.\n");
    const auto mappings = stack->export_fake_dns();
    // Three A queries over two transports and one MX query leave a single mapping: both servers
    // share one table.
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(*mappings.front().domain, "site.test");

    // Overwriting the result with an error destroys the engine it held. The threads are counted at
    // once, without waiting, so the release must have ended them before it returns. The addresses
    // used below are copies and outlive it.
    stack = common::fail("released");
    EXPECT_EQ(fake_dns_threads(), before);

    // A new engine binds the same addresses at once.
    auto again = vpn_start(fake_dns_config(udp.port, tcp.port));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->fake_dns_udp_addr, udp);
    EXPECT_EQ(again->fake_dns_tcp_addr, tcp);
    EXPECT_EQ(dig(udp.port, {"site.test", "MX"}), "10 mail.site.test.\n");
}

}  // namespace
}  // namespace vpn_stack
