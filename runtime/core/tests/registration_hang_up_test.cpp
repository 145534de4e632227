// The hang-up a poller event reports stays with the registration: the edge-triggered poller
// reports it once, and readers decide by it whether a short read may end their turn.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "runtime/registration.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::on_fresh_thread;

TEST(RegistrationHangUp, KeptUntilTheEntryIsFreed) {
    on_fresh_thread([] {
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        auto script = [](int local, int peer) -> Task<void> {
            std::uint32_t token = 0;
            {
                auto reg = Registration::register_fd(local);
                EXPECT_TRUE(reg);
                token = reg->token();
                EXPECT_EQ(::write(peer, "x", 1), 1);
                co_await reg->ready(Interest::Read);
                EXPECT_FALSE(reg->hung_up()) << "data alone is no hang-up";

                EXPECT_EQ(::shutdown(peer, SHUT_WR), 0);
                reg->clear_ready(Interest::Read);
                co_await reg->ready(Interest::Read);
                EXPECT_TRUE(reg->hung_up());
                reg->clear_ready(Interest::Read);
                co_await yield_now();  // a turn without a new event
                EXPECT_TRUE(reg->hung_up()) << "the hang-up must outlive the ready flag";
            }
            auto reused = Registration::register_fd(peer);
            EXPECT_TRUE(reused);
            EXPECT_EQ(reused->token(), token);
            EXPECT_FALSE(reused->hung_up()) << "a reused entry starts without the old hang-up";
        };
        block_on(script(fds[0], fds[1]));
        ::close(fds[0]);
        ::close(fds[1]);
    });
}

}  // namespace
}  // namespace runtime
