#include "vpn_stack/engine/tun_udp_thread.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "vpn_stack/routing/routing_target.hpp"

namespace vpn_stack::udp {
namespace {

constexpr std::string_view kLogTarget = "vpn_stack::udp";
constexpr std::chrono::seconds kNatCleanupInterval{30};
// Fake-DNS queries answered at once; a flood beyond this is dropped (the clients retry)
// rather than filling the thread's task table, which the NAT flows need too.
constexpr std::size_t kMaxQueriesInFlight = 4096;
// Datagrams handled in a row before the NAT table's reply tasks get a turn.
constexpr int kDatagramsPerTurn = 64;

using net::tun::SocketId;
using net::tun::TunUdpSegment;
using net::tun::udp::TunUdpNatTable;

// Gives its query's place back when the answering task ends, however it ends.
struct QuerySlot {
    explicit QuerySlot(std::shared_ptr<std::size_t> in_flight) : in_flight(std::move(in_flight)) { ++*this->in_flight; }
    QuerySlot(QuerySlot&& other) noexcept : in_flight(std::move(other.in_flight)) {}
    QuerySlot(const QuerySlot&) = delete;
    QuerySlot& operator=(const QuerySlot&) = delete;
    QuerySlot& operator=(QuerySlot&&) = delete;
    ~QuerySlot() {
        if (in_flight) --*in_flight;
    }
    std::shared_ptr<std::size_t> in_flight;
};

// Answers one DNS query that came through the device and writes the answer back to the
// application as a datagram from the address it asked.
runtime::Task<void> write_fake_dns_answer_to_tun(std::vector<std::uint8_t> query, SocketId id,
                                                 std::shared_ptr<const fake_dns::FakeDnsContext> context,
                                                 std::shared_ptr<TunUdpNatTable> nat, [[maybe_unused]] QuerySlot slot) {
    auto answer = co_await fake_dns::handle_fake_dns_query(std::move(context), std::move(query));
    if (!answer) {
        co_return;
    }
    if (auto written = nat->write_raw_udp_to_tun(id, *answer); !written) {
        LOG_WARN(kLogTarget, "[vpn-stack udp] fake-dns tun write-back failed: {}", written.error().to_string());
    }
}

}  // namespace

bool looks_like_quic_long_header(std::span<const std::uint8_t> payload) noexcept {
    return payload.size() >= 7 && payload[0] >= 0xC0 &&
           (payload[1] | payload[2] | payload[3] | payload[4]) != 0;
}

TunUdpRelay::TunUdpRelay(std::shared_ptr<net::tun::TunPacketWriter> writer, bool packet_info,
                         std::shared_ptr<const routing_runtime::RoutingRuntime> routing,
                         std::shared_ptr<const fake_dns::FakeDnsMap> fake_map, std::optional<TunFakeDns> fake_dns)
    : nat_(TunUdpNatTable::new_with_packet_information(std::move(writer), packet_info)),
      routing_(std::move(routing)),
      fake_map_(std::move(fake_map)),
      fake_dns_(std::move(fake_dns)),
      queries_in_flight_(std::make_shared<std::size_t>(0)) {}

void TunUdpRelay::handle_packet(TunUdpSegment datagram) {
    if (!datagram.id.source || !datagram.id.destination) {
        return;  // the dispatcher hands over IPv4 only
    }
    const runtime::SocketAddr sent_to = *datagram.id.source;

    if (fake_dns_ && sent_to == fake_dns_->address) {
        if (*queries_in_flight_ >= kMaxQueriesInFlight) {
            LOG_DEBUG(kLogTarget, "[vpn-stack udp] fake-dns query dropped: {} queries in flight", *queries_in_flight_);
            return;
        }
        const auto payload = datagram.payload.as_slice();
        std::vector<std::uint8_t> query(payload.begin(), payload.end());
        auto spawned = runtime::try_spawn(write_fake_dns_answer_to_tun(
            std::move(query), datagram.id, fake_dns_->context, nat_, QuerySlot(queries_in_flight_)));
        if (!spawned) {
            LOG_WARN(kLogTarget, "[vpn-stack udp] fake-dns query dropped: {}", spawned.error().what());
        }
        return;
    }

    runtime::SocketAddr remote = sent_to;
    if (fake_map_) {
        const dns::IpAddress fake = *routing_runtime::ip_address_of(runtime::ConnectAddr(sent_to));
        if (auto real = fake_map_->real_ip_for(fake)) {
            remote = real->is_v4() ? runtime::SocketAddr::v4(real->v4(), sent_to.port)
                                   : runtime::SocketAddr::v6(real->v6(), sent_to.port);
        } else if (routing_runtime::unmapped_fake_refusal(fake)) {
            return;  // the engine's own network or a fake address nobody was given
        }
    }

    if (routing_ && looks_like_quic_long_header(datagram.payload.as_slice())) {
        const runtime::ConnectAddr target(sent_to);
        const auto translation = routing_->translate_target(target);
        const auto decision = routing_->resolve(target, translation, std::nullopt, std::nullopt);
        if (decision.rejection || !net::is_direct(decision.endpoint)) {
            LOG_INFO(kLogTarget,
                     "[vpn-stack udp] rejecting QUIC datagram destined for proxy route with ICMP port-unreachable: {}",
                     datagram.id);
            if (auto written = nat_->write_icmp_v4_port_unreachable_to_tun(datagram); !written) {
                LOG_WARN(kLogTarget, "[vpn-stack udp] failed to write ICMP port-unreachable for {}: {}", datagram.id,
                         written.error().to_string());
            }
            return;
        }
    }

    const SocketId id = datagram.id;
    if (auto relayed = nat_->receive_udp_segment_with_remote_addr(std::move(datagram), remote); !relayed) {
        LOG_WARN(kLogTarget, "[vpn-stack udp] tun UDP packet processing failed socket_id={} remote={}: {}", id,
                 remote.to_string(), relayed.error().to_string());
    }
}

runtime::Task<void> TunUdpRelay::run(std::unique_ptr<TunUdpRelay> relay, runtime::Receiver<TunUdpSegment> datagrams,
                                     runtime::Receiver<char> stop) {
    // The idle flows' clean-up is this loop's own timer, not a task of its own: nothing here
    // needs a place in the task table, which the flows' reply tasks fill.
    std::optional<runtime::Sleep> cleanup(std::in_place, kNatCleanupInterval);
    int in_a_row = 0;
    while (true) {
        auto next = co_await runtime::select(runtime::select(datagrams.recv(), stop.recv()), *cleanup);
        if (next.index() == 1) {
            relay->nat_->cleanup_expired();
            cleanup.emplace(kNatCleanupInterval);
            continue;
        }
        auto& received = std::get<0>(next);
        if (received.index() == 1) {
            break;  // released by the engine
        }
        auto& datagram = std::get<0>(received);
        if (!datagram) {
            break;  // the dispatcher is gone
        }
        relay->handle_packet(std::move(*datagram));
        if (++in_a_row == kDatagramsPerTurn) {
            in_a_row = 0;
            co_await runtime::yield_now();
        }
    }
    relay->nat_->close_all_sockets();
    runtime::stop_current_thread_runtime();
}

common::Result<TunUdpThread> TunUdpThread::spawn(TunUdpThreadParts parts) {
    if (!parts.writer) {
        return common::fail("the tun-udp thread needs the device's packet writer");
    }
    auto [stop_tx, stop_rx] = runtime::unbounded<char>();
    auto body = [parts = std::move(parts), stop = std::move(stop_rx)]() mutable {
        runtime::run_runtime_thread("tun-udp", [&] {
            auto relay = std::make_unique<TunUdpRelay>(std::move(parts.writer),
                                                       parts.packet_info, std::move(parts.routing),
                                                       std::move(parts.fake_map), std::move(parts.fake_dns));
            return TunUdpRelay::run(std::move(relay), std::move(parts.datagrams), std::move(stop));
        });
    };
    auto thread = EngineThread::spawn("tun-udp", kEngineThreadStack, "failed to spawn thread", std::move(body));
    return TunUdpThread(std::move(stop_tx), std::move(thread));
}

TunUdpThread::~TunUdpThread() {
    // Closing the stop channel ends the loop; the thread is joined after.
    stop_.reset();
}

}  // namespace vpn_stack::udp
