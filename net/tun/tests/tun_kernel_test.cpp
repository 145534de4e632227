// The endpoint as the peer of the kernel's own TCP, through a TUN device in a namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <thread>

#include "tun_rig.hpp"

namespace net::tun::testing {
namespace {

struct KernelCase {
    const char* name;
    EndpointPlan endpoint;
    ClientPlan client;
    TunDeviceMode mode = TunDeviceMode::Plain;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class KernelPeer : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelPeer, TransfersBothWaysAndClosesCleanly) {
    if (auto why = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    const KernelCase& c = GetParam();
    auto rig = TunRig::create(c.mode);
    ASSERT_TRUE(rig.has_value()) << rig.error().what();

    EndpointResult ep;
    std::thread endpoint([&] { ep = run_endpoint(*rig, c.endpoint); });
    const ClientResult cl = run_client(rig->netns(), c.client);
    endpoint.join();

    EXPECT_EQ(cl.error, "");
    EXPECT_EQ(ep.error, "");
    EXPECT_EQ(cl.received, c.endpoint.send_bytes);
    EXPECT_EQ(cl.received_hash, stream_hash(c.endpoint.seed, c.endpoint.send_bytes));
    EXPECT_EQ(ep.received, c.client.send_bytes);
    EXPECT_EQ(ep.received_hash, stream_hash(c.client.seed, c.client.send_bytes));
    EXPECT_TRUE(ep.read_eof);
    EXPECT_FALSE(ep.aborted);
    EXPECT_EQ(ep.final_state, tcp::TcpState::Closed);
    // Retransmissions stay a small share of what was sent (no duplicate storms).
    if (c.endpoint.drop_every == 0) {
        EXPECT_LT(ep.retransmitted, c.endpoint.send_bytes / 20 + 64 * 1024) << "retransmitted " << ep.retransmitted;
    }
    auto errors = rig->checksum_errors();
    ASSERT_TRUE(errors.has_value()) << errors.error().what();
    EXPECT_EQ(*errors, 0u);
}

constexpr std::uint64_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Tun, KernelPeer,
    ::testing::Values(
        // The application closes first; 100 MB each way at once.
        KernelCase{"both_ways_100MB", {.send_bytes = 100 * kMiB, .seed = 11}, {.send_bytes = 100 * kMiB, .seed = 12}},
        // The endpoint closes first; the application sends after reading the end.
        KernelCase{"endpoint_closes_first",
                   {.send_bytes = 3 * kMiB, .seed = 21, .close_after_send = true},
                   {.send_bytes = 2 * kMiB, .seed = 22, .send_after_eof = true}},
        // A slow reader closes its window again and again.
        KernelCase{"slow_reader",
                   {.send_bytes = 1 * kMiB, .seed = 31},
                   {.send_bytes = 1000, .seed = 32, .receive_buffer = 8192, .read_chunk = 4096,
                    .read_pause = std::chrono::microseconds(2000)}},
        // Every 50th data packet of the endpoint is lost.
        KernelCase{"dropping_writer",
                   {.send_bytes = 20 * kMiB, .seed = 41, .drop_every = 50},
                   {.send_bytes = 4 * kMiB, .seed = 42}},
        // With offloads the endpoint sends super-packets and the kernel hands over its own: the
        // streams still arrive whole, also when every 50th super-packet is lost.
        KernelCase{"offload_both_ways_100MB",
                   {.send_bytes = 100 * kMiB, .seed = 51},
                   {.send_bytes = 100 * kMiB, .seed = 52},
                   TunDeviceMode::Offload},
        KernelCase{"offload_endpoint_closes_first",
                   {.send_bytes = 3 * kMiB, .seed = 61, .close_after_send = true},
                   {.send_bytes = 2 * kMiB, .seed = 62, .send_after_eof = true},
                   TunDeviceMode::Offload},
        KernelCase{"offload_dropping_writer",
                   {.send_bytes = 20 * kMiB, .seed = 71, .drop_every = 50},
                   {.send_bytes = 4 * kMiB, .seed = 72},
                   TunDeviceMode::Offload}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace net::tun::testing
