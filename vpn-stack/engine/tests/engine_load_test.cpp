// The local proxy under load: wrk through it to a local origin, then the records it leaves;
// and what an idle relayed connection costs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes count the heap themselves (their public allocator interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using engine_test::ScopedEnv;

class EngineLoad : public ::testing::Test {
protected:
    void SetUp() override {
        Config config;
        config.routing.kind = RoutingMode::Direct{};
        config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
        auto stack = vpn_start(std::move(config));
        ASSERT_TRUE(stack) << stack.error().message;
        stack_.emplace(std::move(*stack));
    }

    std::uint16_t proxy_port() const { return stack_->http_proxy_addr->port; }

    bool all_records_closed() const {
        for (const auto& record : stack_->export_connections().records) {
            if (record.lifecycle != connection_table::kLifecycleClosed) {
                return false;
            }
        }
        return true;
    }

    ScopedEnv dns_{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "4"};
    std::optional<VpnStack> stack_;
};

TEST_F(EngineLoad, WrkThroughTheProxyFailsNothingAndLeavesNoRecord) {
    if (!testing_support::have_program("wrk")) {
        GTEST_SKIP() << "wrk is not installed";
    }
    const std::uint16_t origin_port = testing_support::free_tcp_port();
    auto origin = testing_support::ChildProcess::start(
        {"python3", engine_test::origin_script(), "--port", std::to_string(origin_port), "--host", "127.0.0.1"});
    ASSERT_TRUE(origin);
    ASSERT_TRUE(testing_support::wait_for_tcp_port("127.0.0.1", origin_port));

    // wrk has no proxy option: every request is rewritten to absolute form.
    testing_support::TempDir dir;
    const auto script = dir.path() / "absolute.lua";
    std::ofstream(script) << fmt::format(
        "wrk.headers[\"Host\"] = \"127.0.0.1:{0}\"\n"
        "request = function() return wrk.format(\"GET\", \"http://127.0.0.1:{0}/hello\") end\n",
        origin_port);
    auto run = testing_support::run_command({"wrk", "-t2", "-c32", "-d3s", "--timeout", "5s", "-s", script.string(),
                                             fmt::format("http://127.0.0.1:{}/", proxy_port())});
    ASSERT_TRUE(run);
    std::cout << run->output;
    ASSERT_EQ(run->exit_code, 0);
    // wrk's summary line: "N requests in Ts, M read".
    unsigned long long requests = 0;
    const auto summary = run->output.find(" requests in");
    ASSERT_NE(summary, std::string::npos);
    const auto line_start = run->output.rfind('\n', summary);
    ASSERT_EQ(std::sscanf(run->output.c_str() + (line_start == std::string::npos ? 0 : line_start + 1), "%llu", &requests), 1);
    EXPECT_GT(requests, 0u);
    EXPECT_EQ(run->output.find("Socket errors"), std::string::npos);
    EXPECT_EQ(run->output.find("Non-2xx"), std::string::npos);

    ASSERT_TRUE(engine_test::wait_until([&] { return all_records_closed(); }));
    EXPECT_TRUE(engine_test::wait_until([&] {
        return stack_->active_connection_stats() == std::vector<std::uint64_t>(4, 0);
    }));
    // wrk drops the connections it holds when it stops; only those may end otherwise, and
    // then by the client's doing.
    std::size_t cut_off = 0;
    for (const auto& record : stack_->export_connections().records) {
        if (record.phase != connection_table::kPhaseEnded) {
            ++cut_off;
            EXPECT_EQ(record.error_source, connection_table::kErrorSourceLocal);
        }
    }
    EXPECT_LE(cut_off, 32u);
    // Past the retention every closed record is freed.
    stack_->connections->cleanup_expired(connection_table::now_millis() + kConnectionRetentionMs + 1);
    EXPECT_TRUE(stack_->export_connections().records.empty());
}

// Heap bytes in use; the sanitizers keep their own count.
std::uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST_F(EngineLoad, MemoryOfIdleConnections) {
    // The target never accepts: its backlog completes the handshakes and nothing else moves.
    common::OwnedFd target(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(target.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(target.get(), 4096), 0);
    const auto target_addr = runtime::local_addr(target.get());
    ASSERT_TRUE(target_addr);

    constexpr std::size_t kClients = 500;
    const std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target_addr->to_string());
    const std::uint64_t before = heap_in_use();
    std::vector<common::OwnedFd> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        common::OwnedFd client(::socket(AF_INET, SOCK_STREAM, 0));
        address.sin_port = htons(proxy_port());
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(engine_test::wait_until([&] {
        std::size_t connected = 0;
        for (const auto& record : stack_->export_connections().records) {
            connected += record.phase == connection_table::kPhaseConnected;
        }
        return connected == kClients;
    }));
    const std::uint64_t after = heap_in_use();
    std::cout << fmt::format("heap per idle relayed connection: {} bytes ({} connections, {} bytes in all)\n",
                             (after - std::min(before, after)) / kClients, kClients, after - std::min(before, after));
    // Both ends go: the clients close, and the target's unaccepted connections are reset.
    clients.clear();
    target.reset();
    EXPECT_TRUE(engine_test::wait_until([&] { return all_records_closed(); }));
}

}  // namespace
}  // namespace vpn_stack
