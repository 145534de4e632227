// A connection whose timer can't be armed (the worker's task table is full) is reset on its
// own; the worker and its other connections go on.

#include <gtest/gtest.h>

#include "runtime_testing/block_on.hpp"
#include "tcb_fixture.hpp"

namespace net::tun::tcp::testing {
namespace {

constexpr TcpFlags kAck{.ack = true};

TEST_F(TcbFixture, RefusedTimerResetsTheConnection) {
    establish();
    driver.advance(std::chrono::seconds(1));  // the handshake's timer runs out with nothing to do
    ASSERT_TRUE(driver.armed.empty());
    driver.refuse = true;
    queue_send(std::string(1000, 'x'));  // in flight: the retransmission timer must be armed
    auto sent = writer->take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().payload.len(), 1000u);
    EXPECT_TRUE(sent.back().flags.rst);
    EXPECT_TRUE(handle->terminal());
    // The stages are woken and then find both signals ended.
    while (read_rx->try_recv()) {
    }
    while (drain_rx->try_recv()) {
    }
    EXPECT_EQ(read_rx->try_recv().error(), runtime::ChannelError::SendClosed);
    EXPECT_EQ(drain_rx->try_recv().error(), runtime::ChannelError::SendClosed);
    // Later segments of the reset connection arm nothing.
    (void)handle->receive_segment(seg(kPeerIsn + 1, iss() + 1, kAck));
    EXPECT_TRUE(driver.armed.empty());
}

// The same on a real worker runtime: a SYN needs a timer for its SYN-ACK; with the task table
// full the flow is refused with a reset and the thread lives on.
TEST(TcbTimerOnRuntime, FullTaskTableResetsTheNewFlowInsteadOfEndingTheProcess) {
    const SocketId id{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    auto writer = std::make_shared<CapturingWriter>();
    runtime::testing::on_fresh_thread([&] {
        auto [rtx, rrx] = runtime::unbounded<Signal>();
        auto [dtx, drx] = runtime::bounded<Signal>(1);
        TcbRef record = RuntimeTunTcbShared::create(id, 1, std::move(rtx), std::move(dtx), writer, false);
        RuntimeTunTcpConnectionHandle handle(record);
        runtime::testing::fill_task_table();
        TunTcpSegment syn;
        syn.id = id;
        syn.seq = 1000;
        syn.flags = TcpFlags{.syn = true};
        syn.window = 0xffff;
        (void)handle.receive_segment(std::move(syn));
        EXPECT_TRUE(handle.terminal());
    });
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].flags.syn && sent[0].flags.ack);
    EXPECT_TRUE(sent[1].flags.rst);
}

}  // namespace
}  // namespace net::tun::tcp::testing
