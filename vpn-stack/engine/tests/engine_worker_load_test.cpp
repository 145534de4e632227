// The local proxy and the TUN dispatcher hand their connections to the workers over one
// shared load: with both roads carrying connections, the workers stay balanced.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "net/tun_relay/nat_table.hpp"
#include "packets.hpp"
#include "runtime/worker_load.hpp"
#include "vpn_stack/engine/http_listener_allocator.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack {
namespace {

using net::tun::nat_table::ChannelTunWorker;
using net::tun::nat_table::GlobalTunNatTable;
using net::tun::nat_table::TunWorkerChannel;
using net::tun::relay_testing::tcp_packet;

// Both roads as the engine builds them, over worker channels nobody drains: every message
// waiting in a channel is a live connection of its worker.
struct BothRoads {
    explicit BothRoads(std::size_t workers) : load(std::make_shared<runtime::WorkerLoad>(workers)) {
        std::vector<runtime::Sender<worker::WorkerThreadMessage>> senders;
        std::vector<std::unique_ptr<TunWorkerChannel>> channels;
        for (std::size_t i = 0; i < workers; ++i) {
            auto [sender, receiver] = runtime::unbounded<worker::WorkerThreadMessage>();
            channels.push_back(std::make_unique<ChannelTunWorker<worker::WorkerThreadMessage>>(sender));
            senders.push_back(std::move(sender));
            inboxes.push_back(std::move(receiver));
        }
        held.resize(workers);
        auto [udp_sender, udp_receiver] = runtime::unbounded<net::tun::TunUdpSegment>();
        udp.emplace(std::move(udp_receiver));
        proxy.emplace(std::move(senders), load);
        dispatcher = GlobalTunNatTable::create(std::move(channels), std::move(udp_sender), load);
    }

    void proxy_client() { proxy->hand_over(common::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))); }
    void tun_flow() {
        ASSERT_EQ(dispatcher->dispatch_ip_packet_inner(
                      zbytes::Bytes::from_vec_with_start(tcp_packet({.sport = next_port++}), 0)),
                  net::tun::nat_table::kDispatched);
    }

    // Ends worker `w`'s connections of the roads asked for: a proxy client ends with its
    // message, a TUN flow is removed from the dispatcher. The others stay live.
    void end_on_worker(std::size_t w, bool proxy_clients, bool tun_flows) {
        std::vector<worker::WorkerThreadMessage> messages = std::move(held[w]);
        held[w].clear();
        while (auto message = inboxes[w].try_recv()) messages.push_back(std::move(*message));
        for (auto& message : messages) {
            if (auto* flow = std::get_if<worker::TunConnection>(&message)) {
                if (tun_flows) {
                    dispatcher->remove_flow(flow->id);
                    continue;
                }
            } else if (proxy_clients) {
                continue;
            }
            held[w].push_back(std::move(message));
        }
    }

    std::uint64_t spread() const {
        const auto counts = load->live_counts();
        const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
        return *high - *low;
    }

    std::shared_ptr<runtime::WorkerLoad> load;
    std::vector<runtime::Receiver<worker::WorkerThreadMessage>> inboxes;
    std::optional<runtime::Receiver<net::tun::TunUdpSegment>> udp;
    std::optional<http_proxy::HttpProxyAllocator> proxy;
    std::shared_ptr<GlobalTunNatTable> dispatcher;
    // Per worker, the messages taken from its channel whose connections are still live.
    std::vector<std::vector<worker::WorkerThreadMessage>> held;
    std::uint16_t next_port = 1;
};

TEST(SharedWorkerLoad, ProxyClientsAndTunFlowsKeepTheWorkersWithinOne) {
    // 'p' a local proxy client, 't' a new TUN flow.
    const struct {
        const char* name;
        std::size_t workers;
        std::string arrivals;
    } cases[] = {
        {"the proxy first, then TUN", 3, "pptt"},
        {"TUN first, then the proxy", 3, "ttpp"},
        {"alternating", 4, "ptptptptptpt"},
        {"bursts of each", 3, "pppptttttpptttppp"},
        {"one worker", 1, "ptpt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BothRoads roads(c.workers);
        for (const char arrival : c.arrivals) {
            arrival == 'p' ? roads.proxy_client() : roads.tun_flow();
            EXPECT_LE(roads.spread(), 1u) << "after " << arrival;
        }
        std::uint64_t live = 0;
        for (const auto count : roads.load->live_counts()) live += count;
        EXPECT_EQ(live, c.arrivals.size());
    }
}

TEST(SharedWorkerLoad, EndedConnectionsOfOneRoadMakeRoomForTheOther) {
    BothRoads roads(3);
    for (int i = 0; i < 3; ++i) roads.proxy_client();
    for (int i = 0; i < 3; ++i) roads.tun_flow();
    ASSERT_EQ(roads.load->live_counts(), (std::vector<std::uint64_t>{2, 2, 2}));

    // Worker 1's proxy client ends: the next TUN flow takes its place, not a third one elsewhere.
    roads.end_on_worker(1, true, false);
    EXPECT_EQ(roads.load->live(1), 1u);
    roads.tun_flow();
    EXPECT_EQ(roads.load->live_counts(), (std::vector<std::uint64_t>{2, 2, 2}));

    // Worker 2's TUN flow ends: the next proxy client goes there.
    roads.end_on_worker(2, false, true);
    roads.proxy_client();
    EXPECT_EQ(roads.load->live_counts(), (std::vector<std::uint64_t>{2, 2, 2}));

    // Everything ends on every worker: nothing is left counted.
    for (std::size_t w = 0; w < 3; ++w) roads.end_on_worker(w, true, true);
    EXPECT_EQ(roads.load->live_counts(), (std::vector<std::uint64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace vpn_stack
