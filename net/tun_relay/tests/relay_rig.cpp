/*
 * Carries TCP and UDP between a TUN descriptor and peers reached from the engine namespace. A
 * reader thread gives packets to the NAT table, which passes new TCP flows to the workers'
 * channels and datagrams to the UDP channel. For each flow a worker spawns a segment feeder, and
 * the feeder spawns the task that connects to the target and pumps bytes both ways; the two tasks
 * share one record. Replies go back through one shared writer. Shutdown has a fixed order: the
 * reader, then the table, then the other threads.
 */
#include "relay_rig.hpp"

#include <poll.h>
#include <unistd.h>

#include "net/tun/device_reader.hpp"
#include "net/tun_relay/tcp_stages.hpp"
#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"

namespace net::tun::relay_testing {

namespace {

// The relay of one flow: a direct connection to the target, pumped both ways.
runtime::Task<void> relay_flow(tcp::TcbRef record, tcp::SignalReceiver read_rx, tcp::SignalReceiver drain_rx,
                               runtime::SocketAddr target, std::weak_ptr<nat_table::GlobalTunNatTable> table,
                               SocketId id) {
    // The table is held weakly so that a running flow does not keep it, and the channel senders in
    // it, alive. A failed lock means the table is gone and there is nothing to remove.
    auto remove = [&] {
        if (auto t = table.lock()) t->remove_flow(id);
    };
    tcp::RuntimeTunTcpConnectionHandle handle(record);
    auto stream = co_await runtime::TcpStream::connect_async(target);
    if (!stream) {
        // No pump will run for this flow, so the client's side has to be ended here and its table
        // entry dropped.
        handle.abort();
        remove();
        co_return;
    }
    auto [read_half, write_half] = stream->split();
    // Each direction joins a stage on the shared record to one on the socket. Upwards, the record
    // is the source and read_rx its signal; downwards, the record is the sink and drain_rx tells
    // it about room.
    runtime::DirectionPair up(std::make_unique<tcp::TunDeviceToInternetSourceStage>(record, std::move(read_rx)),
                              runtime::SinkNode(std::make_unique<net::tcp::TcpWriteSinkStage>(std::move(write_half))));
    runtime::DirectionPair down(std::make_unique<net::tcp::TcpReadSourceStage>(std::move(read_half)),
                                runtime::SinkNode(std::make_unique<tcp::TunInternetToDeviceSinkStage>(record, std::move(drain_rx))));
    const auto outcome = co_await runtime::pump_connection(std::move(up), std::move(down), runtime::AbortSignal());
    // Only an error aborts the record. After a clean finish the endpoint is left to its ordinary
    // close, and the entry is removed in both cases.
    if (outcome.error) {
        handle.abort();
    }
    remove();
}

// The segment feeder of one flow, as the engine's connection task feeds it.
runtime::Task<void> serve_flow(nat_table::TunTcpNewConnection flow, std::shared_ptr<TunPacketWriter> writer,
                               std::weak_ptr<nat_table::GlobalTunNatTable> table, runtime::SocketAddr target) {
    // The senders go into the record and the receivers to the relay task. When the record drops
    // its senders, a stage waiting on a receiver wakes up and sees the end.
    auto [read_tx, read_rx] = runtime::unbounded<tcp::Signal>();
    auto [drain_tx, drain_rx] = runtime::bounded<tcp::Signal>(1);
    auto record = tcp::RuntimeTunTcbShared::create(flow.id, 0, std::move(read_tx), std::move(drain_tx), writer, false);
    tcp::RuntimeTunTcpConnectionHandle handle(record);
    // Connecting to the target can take a while, so it runs as a separate task and this one goes
    // on feeding segments meanwhile.
    runtime::spawn(relay_flow(record, std::move(read_rx), std::move(drain_rx), target, table, flow.id));
    int turn = 0;
    while (!flow.task.is_closed() && !handle.terminal()) {
        auto segment = co_await flow.task.recv();
        // The state is checked again because the connection may have ended while this task was
        // suspended in recv. A closed channel or a segment the endpoint turns down also ends the
        // loop.
        if (!segment || handle.terminal() || !handle.receive_segment(std::move(*segment))) {
            break;
        }
        // A flow with segments always waiting could run on without a pause. Giving way after every
        // 64 lets the worker's other flows proceed.
        if (++turn == 64) {
            turn = 0;
            co_await runtime::yield_now();
        }
    }
    if (auto t = table.lock()) t->remove_flow(flow.id);
}

template <class Root>
std::thread runtime_thread(const testing_support::NetNamespace& netns, Root root) {
    // The closure holds `root` until block_on returns, and it must: a coroutine made from a lambda
    // reads the captures out of the lambda object. The namespace is held by reference and has to
    // outlive the thread, which the joins in the rig's destructor ensure.
    return std::thread([&netns, root = std::move(root)]() mutable {
        auto entered = netns.enter();
        if (!entered) return;
        runtime::testing::block_on(root());
    });
}

}  // namespace

common::Result<std::unique_ptr<RelayRig>> RelayRig::start(RelayOptions options) {
    auto tun = ::net::tun::testing::TunRig::create(options.mode);
    if (!tun) return std::unexpected(tun.error());
    auto uplink = testing_support::UplinkRig::create();
    if (!uplink) return std::unexpected(uplink.error());
    // The rig lives on the heap from here on, because the threads keep pointers and references to
    // its members and its address may not change.
    std::unique_ptr<RelayRig> rig(new RelayRig(std::move(*tun), std::move(*uplink), std::move(options)));
    const std::size_t n = rig->options_.workers;
    // make_unique value-initialises the array, so the counters start at zero.
    rig->served_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);

    auto writer = std::make_shared<TunFdWriter>(rig->tun_.fd(), rig->options_.mode);
    std::vector<std::unique_ptr<nat_table::TunWorkerChannel>> channels;
    std::vector<std::shared_ptr<runtime::Receiver<Message>>> inboxes;
    // Index w ties together a worker's channel in the table, its inbox and its counter in served_.
    for (std::size_t w = 0; w < n; ++w) {
        auto [tx, rx] = runtime::bounded<Message>(1024);
        channels.push_back(std::make_unique<nat_table::ChannelTunWorker<Message>>(std::move(tx)));
        inboxes.push_back(std::make_shared<runtime::Receiver<Message>>(std::move(rx)));
    }
    auto [udp_tx, udp_rx] = runtime::bounded<TunUdpSegment>(1024);
    rig->table_ = nat_table::GlobalTunNatTable::create(std::move(channels), std::move(udp_tx),
                                                       std::make_shared<runtime::WorkerLoad>(n));
    // The workers get a weak reference only. A strong one would keep the senders alive, and the
    // workers would wait for messages without end.
    const std::weak_ptr<nat_table::GlobalTunNatTable> table = rig->table_;
    for (std::size_t w = 0; w < n; ++w) {
        auto* served = &rig->served_[w];
        const auto target = rig->options_.tcp_target;
        rig->threads_.push_back(runtime_thread(
            rig->uplink_.engine, [rx = inboxes[w], writer, served, target, table]() -> runtime::Task<void> {
                while (true) {
                    auto message = co_await rx->recv();
                    if (!message) break;
                    // The variant's int alternative is read and ignored.
                    if (auto* flow = std::get_if<nat_table::TunTcpNewConnection>(&*message)) {
                        served->fetch_add(1);
                        runtime::spawn(serve_flow(std::move(*flow), writer, table, target));
                    }
                }
            }));
    }
    if (rig->options_.udp_takeover) {
        runtime::Receiver<TunUdpSegment> datagrams = std::move(udp_rx);
        common::Result<void> handed;
        // The takeover is called in the engine namespace and joined, so it has to start its own
        // threads and return. Were it to serve the channel in place, start would not come back.
        std::thread([&rig, &datagrams, &handed] {
            auto entered = rig->uplink_.engine.enter();
            if (!entered) {
                handed = std::unexpected(entered.error());
                return;
            }
            rig->options_.udp_takeover(std::move(datagrams), rig->tun_.fd());
        }).join();
        // Returning here destroys the rig. Its destructor drops the table and joins the workers
        // already running; the reader has not been started yet.
        if (!handed) return std::unexpected(handed.error());
        rig->reader_ = std::thread([r = rig.get()] { r->read_device(); });
        return rig;
    }
    rig->threads_.push_back(runtime_thread(
        rig->uplink_.engine,
        [rx = std::make_shared<runtime::Receiver<TunUdpSegment>>(std::move(udp_rx)), writer,
         route = rig->options_.udp_route]() -> runtime::Task<void> {
            auto nat = udp::TunUdpNatTable::create(writer);
            while (true) {
                auto datagram = co_await rx->recv();
                if (!datagram) break;
                // An unset route refuses everything, just like a route that returns nothing.
                const auto remote = route ? route(*datagram) : std::nullopt;
                if (!remote) {
                    (void)nat->write_icmp_v4_port_unreachable_to_tun(*datagram);
                    continue;
                }
                (void)nat->receive_udp_segment_with_remote_addr(std::move(*datagram), *remote);
            }
            nat->close_all_sockets();
        }));
    // The reader starts last, when the table is set and the receiving side is in place. It takes
    // the raw pointer because the unique_ptr is about to be moved to the caller.
    rig->reader_ = std::thread([r = rig.get()] { r->read_device(); });
    return rig;
}

void RelayRig::read_device() {
    TunFdReader reader(tun_.fd(), options_.mode);
    while (!stop_.load()) {
        pollfd pfd{tun_.fd(), POLLIN, 0};
        // Timeouts and poll errors both lead back to the stop flag, so the destructor waits about
        // 50 ms at most for an idle reader.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        // One wake-up can stand for many packets, so the device is read until it gives an error or
        // an empty packet.
        while (true) {
            auto packet = reader.read();
            if (!packet || packet->is_empty()) break;
            table_->dispatch_ip_packet_inner(std::move(*packet));
        }
    }
}

std::vector<std::uint64_t> RelayRig::flows_per_worker() const {
    std::vector<std::uint64_t> out;
    for (std::size_t w = 0; w < options_.workers; ++w) out.push_back(served_[w].load());
    return out;
}

// A shared pointer from table() that is kept past this point would hold the channels open and make
// the joins below wait for it.
RelayRig::~RelayRig() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    // The table holds the channels' senders: dropping it ends the worker and UDP threads.
    table_.reset();
    for (auto& t : threads_) t.join();
}

}  // namespace net::tun::relay_testing
