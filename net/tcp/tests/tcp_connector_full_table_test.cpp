// A worker whose task table is full: the connector's helper tasks can't start, and the
// connect fails with an error instead of ending the process.

#include <gtest/gtest.h>

#include "net/tcp/tcp_connector.hpp"
#include "runtime/future.hpp"
#include "runtime/generational_vec.hpp"
#include "runtime_testing/block_on.hpp"
#include "tcp_test_support.hpp"

namespace net::tcp {
namespace {

using namespace std::chrono_literals;
using runtime::testing::block_on;
using runtime::testing::on_fresh_thread;
using testing::Listener;
using testing::ScriptedResolver;

runtime::Task<void> never_ends() {
    co_await runtime::poll_fn<void>([](runtime::Context&) -> runtime::Poll<void> { return runtime::pending; });
}

TEST(ConnectDomain, FullTaskTableFailsTheConnect) {
    Listener listener;
    // 0 free slots: the resolver's task can't start; 1: the scheduler's; 2: the attempt's.
    for (std::size_t free_slots : {0u, 1u, 2u}) {
        SCOPED_TRACE(free_slots);
        on_fresh_thread([&] {
            // The resolver keeps its task a while after its answer, so its slot stays taken.
            auto connector = std::make_shared<TcpConnector>(std::make_shared<ScriptedResolver>(
                std::vector<ScriptedResolver::Step>{{0ms, listener.address()}}, 100ms));
            auto run = [](std::shared_ptr<TcpConnector> c, std::size_t spare) -> runtime::Task<common::IoResult<void>> {
                auto& rt = runtime::thread_runtime_init();
                while (rt.task_count() < runtime::kMaxSlots - spare) {
                    EXPECT_TRUE(runtime::try_spawn(never_ends()));
                }
                co_return co_await connect_with_timeout(c, runtime::ConnectAddr::from_domain("example.test", 443));
            };
            auto result = block_on(run(connector, free_slots));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), common::IoErrorKind::Other);
            EXPECT_NE(result.error().to_string().find("could not start"), std::string::npos)
                << result.error().to_string();
            EXPECT_EQ(connector->gate().state(), ConnectGate::State::Err);
        });
    }
}

}  // namespace
}  // namespace net::tcp
