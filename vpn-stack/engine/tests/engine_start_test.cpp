// Engine start-up, release and the control operations that need no traffic.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using engine_test::ScopedEnv;
using runtime::SocketAddr;

// Port 0 lets the kernel choose a free port, which callers read back from `http_proxy_addr`; any
// other value pins the listener to that loopback port.
Config direct_config(std::uint16_t port) {
    Config config;
    config.routing.kind = RoutingMode::Direct{};
    config.http_proxy_listen = SocketAddr::v4({127, 0, 0, 1}, port);
    return config;
}

class EngineStart : public ::testing::Test {
protected:
    // Nothing of these tests may reach a real resolver: port 1 on loopback answers nothing.
    ScopedEnv dns_{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    // Both guards are fixture members, so they are set before a test body calls `vpn_start` and
    // restored after the stack local to that body is gone. The start test relies on the 3 for its
    // worker names and count.
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "3"};
};

TEST_F(EngineStart, RunsItsNamedThreadsAndEndsThemOnRelease) {
    // Taken before the first start, so the comparison at the end shows only what the engine left
    // behind.
    const auto before = engine_test::threads_beside_the_program();
    std::uint16_t port = 0;
    {
        auto stack = vpn_start(direct_config(0));
        ASSERT_TRUE(stack) << stack.error().message;
        ASSERT_TRUE(stack->http_proxy_addr);
        // Kept outside the block because the stack is destroyed at its closing brace, and the
        // rounds below must bind this very port.
        port = stack->http_proxy_addr->port;
        EXPECT_NE(port, 0);
        const auto names = engine_test::thread_names();
        for (const char* name : {"vpn-worker-0", "vpn-worker-1", "vpn-worker-2", "http-proxy"}) {
            // A count of exactly 1 catches a thread started twice as well as a missing one.
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        }
        EXPECT_EQ(stack->workers.size(), 3u);
    }
    // Released: the same address binds again at once, start after start, and no thread stays.
    for (int round = 0; round < 5; ++round) {
        // `again` is destroyed at the end of each round, so the next round can bind only if that
        // destruction released the listener.
        auto again = vpn_start(direct_config(port));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_TRUE(testing_support::wait_for_tcp_port("127.0.0.1", port));
    }
    // Both lists are sorted, so they compare equal whatever order the kernel lists the threads in.
    EXPECT_EQ(engine_test::threads_beside_the_program(), before) << fmt::format("{}", fmt::join(engine_test::thread_names(), ", "));
}

TEST_F(EngineStart, RefusesWhatItCannotRun) {
    // A port that another listener holds.
    common::OwnedFd holder(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0 from the value-initialisation, so the kernel assigns one; `local_addr`
    // reads it back after the bind. `holder` must live until the cases have run, or the port would
    // be free again.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    const auto held = runtime::local_addr(holder.get());
    ASSERT_TRUE(held);

    testing_support::TempDir dir;
    // A regular file stands where the configuration directory is expected, so no store can be
    // opened beneath it.
    const auto not_a_directory = dir.path() / "file";
    std::ofstream(not_a_directory) << "x";

    struct Case {
        std::string name;
        // A callback, so each configuration is built only when its case runs. The lambdas capture
        // locals by reference, which holds because the loop runs inside this same function.
        std::function<Config()> config;
        std::string error_part;
    };
    const Case cases[] = {
        {"a bound address", [&] { return direct_config(held->port); },
         "bind http proxy listener on " + held->to_string() + " failed"},
        {"a store that can't be opened",
         [&] {
             // Port 0 keeps the listener from colliding, so the store is what makes this case
             // fail.
             Config config = direct_config(0);
             config.routing.kind = RoutingMode::Database{};
             config.config_dir = not_a_directory.string();
             return config;
         },
         "init routing runtime failed"},
        {"a TUN device without a writer",
         [&] {
             Config config = direct_config(0);
             config.tun = TunSettings{};
             config.tun_enabled = true;
             return config;
         },
         "the TUN device has no packet writer"},
    };
    for (const auto& c : cases) {
        auto stack = vpn_start(c.config());
        ASSERT_FALSE(stack) << c.name;
        // Matches a fragment, so the message may carry further detail such as the system's error
        // text.
        EXPECT_NE(stack.error().message.find(c.error_part), std::string::npos) << c.name << ": " << stack.error().message;
    }
}

TEST_F(EngineStart, ControlOperationsOfAFixedUpstream) {
    Config config = direct_config(0);
    config.http_proxy_enabled = false;
    auto stack = vpn_start(std::move(config));
    ASSERT_TRUE(stack) << stack.error().message;
    // `direct_config` did set a listen address; the disabled flag alone must keep the proxy from
    // being bound.
    EXPECT_FALSE(stack->http_proxy_addr);
    EXPECT_FALSE(stack->db_path);
    // Direct routing has no store behind it, hence the empty `db_path` above and a reload that
    // returns an error.
    auto reload = stack->reload_config();
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().message, "dynamic config reload is unavailable");
    EXPECT_TRUE(stack->export_fake_dns().empty());
    EXPECT_EQ(stack->active_connection_stats(), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(stack->traffic_stats(), connection_table::ConnectionTrafficStats{});
    stack->set_dns_servers({"127.0.0.1:2"});
    EXPECT_EQ(stack->current_dns_servers(), (std::vector<std::string>{"127.0.0.1:2"}));
    // Broadcasts reach workers that carry nothing; they must not disturb them.
    stack->network_changed();
    stack->device_sleep();
}

TEST_F(EngineStart, FailedReloadKeepsTheRulesAndTheNextGeneration) {
    testing::TestStore store;
    Config config;
    config.config_dir = store.dir().string();
    config.http_proxy_enabled = false;
    auto stack = vpn_start(std::move(config));
    ASSERT_TRUE(stack) << stack.error().message;
    ASSERT_EQ(stack->db_path, store.db_path());

    const auto moved = store.dir() / "vpn.db.moved";
    // Moving the database away while the engine runs makes the reload fail at opening it; moving
    // it back lets the next reload succeed with the same contents.
    std::filesystem::rename(store.db_path(), moved);
    auto failed = stack->reload_config();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("open db failed")) << failed.error().message;

    std::filesystem::rename(moved, store.db_path());
    ASSERT_TRUE(stack->reload_config());
    // The failed reload used no generation: the first good one is generation 2.
    const auto target = runtime::ConnectAddr(SocketAddr::v4({192, 0, 2, 1}, 80));
    const auto decision = stack->routing->resolve(target, stack->routing->translate_target(target), std::nullopt,
                                                  std::nullopt);
    // The start made generation 1. A 3 here would mean the failed attempt had used a number, a 1
    // that the good reload had not taken effect.
    EXPECT_EQ(decision.snapshot_id, 2u);
}

}  // namespace
}  // namespace vpn_stack
