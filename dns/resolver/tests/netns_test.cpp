// The resolver bound to one of two uplinks. The test builds its own network: a client
// namespace with two veth uplinks, each leading to a namespace whose dnsmasq answers on the
// same address (203.0.113.53) with a different record. The route through uplink A is
// preferred, so an unbound query goes there; bound to uplink B, queries must leave by B
// only. Everything is removed at the end, also when the test fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "dns/resolver/cares_resolver.hpp"
#include "dns_test_support.hpp"
#include "runtime/channel.hpp"
#include "testing_support/temp_dir.hpp"

namespace {

using testing_support::run_command;

// Three namespaces and two veth pairs, removed (with everything in them) on destruction.
class TwoUplinkNetwork {
public:
    const std::string client = "tarvo-dns-c-" + std::to_string(getpid());
    const std::string server_a = "tarvo-dns-a-" + std::to_string(getpid());
    const std::string server_b = "tarvo-dns-b-" + std::to_string(getpid());

    TwoUplinkNetwork() = default;
    ~TwoUplinkNetwork() {
        for (const auto& ns : {client, server_a, server_b}) run_command({"ip", "netns", "del", ns});
    }

    common::Result<void> build() {
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", client},
            {"ip", "netns", "add", server_a},
            {"ip", "netns", "add", server_b},
            {"ip", "-n", client, "link", "add", "upA", "type", "veth", "peer", "name", "eth0", "netns", server_a},
            {"ip", "-n", client, "link", "add", "upB", "type", "veth", "peer", "name", "eth0", "netns", server_b},
            {"ip", "-n", client, "addr", "add", "192.0.2.1/24", "dev", "upA"},
            {"ip", "-n", client, "addr", "add", "198.51.100.1/24", "dev", "upB"},
            {"ip", "-n", server_a, "addr", "add", "192.0.2.2/24", "dev", "eth0"},
            {"ip", "-n", server_b, "addr", "add", "198.51.100.2/24", "dev", "eth0"},
            {"ip", "-n", server_a, "addr", "add", "203.0.113.53/32", "dev", "lo"},
            {"ip", "-n", server_b, "addr", "add", "203.0.113.53/32", "dev", "lo"},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", client, "link", "set", "upA", "up"},
            {"ip", "-n", client, "link", "set", "upB", "up"},
            {"ip", "-n", server_a, "link", "set", "lo", "up"},
            {"ip", "-n", server_a, "link", "set", "eth0", "up"},
            {"ip", "-n", server_b, "link", "set", "lo", "up"},
            {"ip", "-n", server_b, "link", "set", "eth0", "up"},
            {"ip", "-n", client, "route", "add", "203.0.113.53/32", "via", "192.0.2.2", "dev", "upA", "metric", "10"},
            {"ip", "-n", client, "route", "add", "203.0.113.53/32", "via", "198.51.100.2", "dev", "upB", "metric", "20"},
        };
        for (const auto& step : steps) {
            auto run = run_command(step);
            if (!run) return common::fail(run.error().what());
            if (run->exit_code != 0) return common::fail(fmt::format("{} failed: {}", fmt::join(step, " "), run->output));
        }
        return {};
    }
};

// Waits until dnsmasq inside ns answers for name (asked from inside the same namespace).
bool wait_for_answer(const std::string& ns, const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto run = run_command({"dig", "@203.0.113.53", "+short", "+tries=1", "+time=1", name}, ns);
        if (run && run->exit_code == 0 && !run->output.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs body on a new thread that has entered the namespace; threads and sockets it creates
// (the resolver's c-ares thread among them) live in that namespace too.
template <class Body>
void run_in_namespace(const std::string& ns, Body body) {
    std::jthread thread([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
        body();
    });
}

std::vector<std::string> resolve_addresses(dns::Resolver& resolver, const std::string& host) {
    auto [sender, receiver] = runtime::unbounded<dns::ResolveItem>();
    dns_test::block_on(resolver.resolve(host, 53, std::move(sender)));
    std::vector<std::string> out;
    for (auto item = receiver.try_recv(); item; item = receiver.try_recv()) {
        out.push_back(*item ? dns::ip_address(**item).to_string() : item->error().to_string());
    }
    return out;
}

TEST(CaresResolverNetns, QueriesLeaveOnlyThroughTheBoundUplink) {
    if (geteuid() != 0 || !testing_support::have_program("ip") || !testing_support::have_program("dnsmasq")) {
        GTEST_SKIP() << "needs root, ip and dnsmasq to build network namespaces";
    }
    TwoUplinkNetwork net;
    auto built = net.build();
    ASSERT_TRUE(built) << built.error().what();

    testing_support::TempDir logs;
    const auto log_a = logs.path() / "a.log";
    auto dnsmasq_a = dns_test::Dnsmasq::start({"/which.test/192.0.2.200"}, "203.0.113.53", net.server_a,
                                              {"--log-queries", "--log-facility=" + log_a.string()});
    auto dnsmasq_b = dns_test::Dnsmasq::start({"/which.test/198.51.100.200"}, "203.0.113.53", net.server_b);
    ASSERT_TRUE(dnsmasq_a) << dnsmasq_a.error().what();
    ASSERT_TRUE(dnsmasq_b) << dnsmasq_b.error().what();
    ASSERT_TRUE(wait_for_answer(net.server_a, "which.test"));
    ASSERT_TRUE(wait_for_answer(net.server_b, "which.test"));

    run_in_namespace(net.client, [&] {
        dns::CaresResolver resolver({"203.0.113.53"});
        EXPECT_EQ(resolve_addresses(resolver, "unbound.which.test"), std::vector<std::string>{"192.0.2.200"});

        resolver.set_preferred_interface("upB");
        EXPECT_EQ(resolve_addresses(resolver, "bound-b.which.test"), std::vector<std::string>{"198.51.100.200"});

        resolver.set_preferred_interface("upA");
        EXPECT_EQ(resolve_addresses(resolver, "bound-a.which.test"), std::vector<std::string>{"192.0.2.200"});
    });

    dnsmasq_a->process.stop();
    const std::string seen_by_a = read_file(log_a);
    EXPECT_NE(seen_by_a.find("unbound.which.test"), std::string::npos) << seen_by_a;
    EXPECT_NE(seen_by_a.find("bound-a.which.test"), std::string::npos) << seen_by_a;
    EXPECT_EQ(seen_by_a.find("bound-b.which.test"), std::string::npos) << seen_by_a;
}

}  // namespace
