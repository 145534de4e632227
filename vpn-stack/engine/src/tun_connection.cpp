/*
 * Carries one TCP flow from the device, from its first SYN to its removal from the dispatcher.
 * run_tun_tcp_connection is the flow's task: it waits for the SYN, then hands the flow to fake
 * DNS, refuses it with a reset, or builds an endpoint and spawns a runner. In the two served cases
 * a second task moves the payload while the flow's own task keeps feeding segments from the inbox
 * into the endpoint. Those two tasks meet in the one record that the handle and both stages share.
 */
#include "vpn_stack/engine/tun_connection.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "common/log.hpp"
#include "fake_dns/server/servers.hpp"
#include "net/tun/packet.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "log_targets.hpp"

namespace vpn_stack::tun {
namespace {

namespace nt = net::tun;
namespace nat = net::tun::nat_table;


// What the prefetch ends with: the client's first payload and whether its side has ended.
struct Prefetched {
    zbytes::BytesList bytes;
    // True when the wait ended on a closed inbox, a terminal endpoint or a failed delivery. It
    // stays false after payload and after a timeout; a timeout leaves bytes empty, which lets
    // protocols where the server speaks first go on.
    bool client_finished = false;
};

// Waits for the client's first payload; the handshake completes inside the endpoint as the
// client's ACK arrives. One timer serves the whole wait, counting from the first time the
// inbox has to be waited on, so segments already queued are taken at once.
runtime::Task<Prefetched> prefetch_first_payload(nat::TunTcpConnectionTaskInit& inbox,
                                                 nt::tcp::RuntimeTunTcpConnectionHandle& handle) {
    Prefetched out;
    std::optional<runtime::Sleep> timer;
    while (true) {
        if (handle.terminal() || inbox.is_closed()) {
            out.client_finished = true;
            co_return out;
        }
        std::optional<nt::TunTcpSegment> segment = inbox.try_recv();
        if (!segment) {
            if (!timer) timer.emplace(runtime::sleep(kPrefetchWait));
            auto next = inbox.recv();
            // Index 0 is the inbox's answer, index 1 the timer. A segment without payload, such as
            // the bare ACK of the handshake, sends the loop round again with the same timer, so it
            // doesn't extend the wait.
            auto raced = co_await runtime::select(next, *timer);
            if (raced.index() == 1) {
                co_return out;
            }
            auto& received = std::get<0>(raced);
            if (!received) {
                out.client_finished = true;
                co_return out;
            }
            segment.emplace(std::move(*received));
        }
        if (auto delivered = handle.receive_segment(std::move(*segment)); !delivered) {
            LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] prefetch segment delivery failed: {}",
                     delivered.error().to_string());
            out.client_finished = true;
            co_return out;
        }
        zbytes::BytesList payload = handle.take_read_payload(SIZE_MAX);
        if (!payload.is_empty()) {
            out.bytes.append(std::move(payload));
            co_return out;
        }
    }
}

// Feeds the flow's later segments into the endpoint until the flow ends. A turn delivers at
// most 64 segments (63 in the first) or about 256 KiB of payload, then lets the worker's other
// tasks run.
runtime::Task<void> feed_segments(const nt::SocketId& flow, nat::TunTcpConnectionTaskInit& inbox,
                                  nt::tcp::RuntimeTunTcpConnectionHandle& handle) {
    std::uint64_t segments = 1;
    std::uint64_t bytes = 0;
    while (!inbox.is_closed() && !handle.terminal()) {
        std::optional<nt::TunTcpSegment> segment = inbox.try_recv();
        if (!segment) {
            auto received = co_await inbox.recv();
            if (!received) co_return;
            segment.emplace(std::move(*received));
        }
        ++segments;
        // Counted before the delivery, because the segment is moved into the endpoint on the next
        // step.
        bytes += segment->payload.len();
        if (auto delivered = handle.receive_segment(std::move(*segment)); !delivered) {
            LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] connection {} receive error: {}, removing", flow,
                     delivered.error().to_string());
            co_return;
        }
        if (handle.terminal()) co_return;
        // Both limits are tested after a delivery, so the last segment of a turn may carry the
        // byte count past its limit. Without the yield, a steadily filled inbox would keep
        // try_recv succeeding and this loop would hold the thread.
        if (segments > kFeederSegmentsPerTurn || bytes >= kFeederBytesPerTurn) {
            segments = 0;
            bytes = 0;
            co_await runtime::yield_now();
        }
    }
}

// DNS over TCP from the device: the fake DNS answers on this worker. Like the datagrams of the
// same service, such a flow has no connection record. After the last answer the endpoint
// closes its side; the feeder runs on until the client has closed too.
runtime::Task<void> run_tun_dns_connection(std::unique_ptr<nt::tcp::TunDeviceToInternetSourceStage> source,
                                           std::unique_ptr<nt::tcp::TunInternetToDeviceSinkStage> sink_stage,
                                           std::shared_ptr<const fake_dns::FakeDnsContext> context) {
    runtime::SinkNode sink(std::move(sink_stage));
    co_await fake_dns::serve_fake_dns_tcp_messages(*source, sink, std::move(context), fake_dns::TcpClientLimits{});
    (void)co_await sink.stage().shutdown(std::nullopt, sink.next());
}

// The flow's target: the address the client dialled.
runtime::SocketAddr dialled_address(const nt::SocketId& flow) { return *flow.source; }
// The client's own address.
runtime::SocketAddr client_address(const nt::SocketId& flow) { return *flow.destination; }

}  // namespace

void remove_tun_flow(nat::GlobalTunNatTable& dispatcher, const nt::SocketId& flow) { dispatcher.remove_flow(flow); }

// Builds the endpoint around one shared record. The record gets the sending ends of both signal
// channels; the device-to-internet stage receives the read signals, the internet-to-device stage
// the drain signals. Because handle and stages each hold the record, the stages can move into
// another task while the handle stays with the one that feeds segments.
TunTcpEndpoint new_tun_tcp_endpoint(const nt::SocketId& flow, std::uint64_t connection_id, bool packet_info,
                                    std::shared_ptr<nt::TunPacketWriter> writer) {
    auto [read_tx, read_rx] = runtime::unbounded<nt::tcp::Signal>();
    auto [drain_tx, drain_rx] = runtime::bounded<nt::tcp::Signal>(1);
    auto record = nt::tcp::RuntimeTunTcbShared::create(flow, connection_id, std::move(read_tx), std::move(drain_tx),
                                                       std::move(writer), packet_info);
    return TunTcpEndpoint{
        .record = record,
        .handle = nt::tcp::RuntimeTunTcpConnectionHandle(record),
        .device_to_internet = std::make_unique<nt::tcp::TunDeviceToInternetSourceStage>(record, std::move(read_rx)),
        .internet_to_device = std::make_unique<nt::tcp::TunInternetToDeviceSinkStage>(record, std::move(drain_rx)),
    };
}

// Refuses a SYN without an endpoint: the reset is made from the segment's own fields and written
// straight to the device. The ports are swapped because the packet travels back to the client.
common::IoResult<void> write_syn_rejection_rst(const nt::TunTcpSegment& syn, bool packet_info,
                                               nt::TunPacketWriter& writer) {
    nt::packet::TcpHeaderFields fields;
    fields.source_port = syn.destination_port;
    fields.destination_port = syn.source_port;
    fields.flags.rst = true;
    if (syn.flags.ack) {
        // By the TCP rules, a reset that answers a segment with ACK takes its sequence number from
        // that segment's ack and carries no ACK itself: ack 500 gives seq 500.
        fields.seq = syn.ack;
    } else {
        // SYN and FIN each take one sequence number.
        fields.seq = 0;
        // A client waiting for the answer to its SYN accepts a reset only if it acknowledges that
        // SYN. A plain SYN with seq 1000 and no payload gives ack 1000 + 0 + 1 = 1001; with 10
        // bytes of payload it gives 1011.
        fields.ack = syn.seq + static_cast<std::uint32_t>(syn.payload.len()) + (syn.flags.syn ? 1u : 0u) +
                     (syn.flags.fin ? 1u : 0u);
        fields.flags.ack = true;
    }
    std::array<std::uint8_t, nt::packet::kControlPacketBufferLen> buffer{};
    const std::size_t len = nt::packet::build_control_packet(buffer, syn.id, fields, packet_info);
    auto written = writer.write(std::span<const std::uint8_t>(buffer.data(), len));
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

namespace {

// Hands the SYN to the flow's new endpoint; when it can't take it, the flow leaves the
// dispatcher and false comes back.
bool deliver_syn(TunTcpEndpoint& endpoint, nt::TunTcpSegment syn, const nt::SocketId& flow,
                 nat::GlobalTunNatTable& dispatcher) {
    if (auto delivered = endpoint.handle.receive_segment(std::move(syn)); !delivered) {
        LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] new connection {} SYN delivery failed: {}", flow,
                 delivered.error().to_string());
        remove_tun_flow(dispatcher, flow);
        return false;
    }
    return true;
}

}  // namespace

// Runs as a task of its own beside the feeding task, so everything it needs comes in by value and
// stays in the coroutine's frame.
runtime::Task<void> run_tun_connection_runner(nt::SocketId flow, runner::Runner runner, net::InboundResult inbound,
                                              runtime::AbortSignal parent,
                                              nt::tcp::RuntimeTunTcpConnectionHandle handle,
                                              std::shared_ptr<nat::GlobalTunNatTable> dispatcher) {
    LOG_INFO(kWorkerLogTarget, "tun connection runner started: {}", flow);
    auto outcome = co_await runner::Runner::run(std::move(runner), std::move(inbound), std::move(parent));
    LOG_INFO(kWorkerLogTarget, "tun connection established and completed: {}, result={}", flow,
             outcome ? std::string("Ok(())") : fmt::format("Err({})", outcome.error().to_string()));
    if (!outcome) {
        handle.abort();
    }
    remove_tun_flow(*dispatcher, flow);
}

// Takes flow and services by value because the inbox and dispatcher references below depend on
// them until the last line. Each return path has removed the flow from the dispatcher, either here
// or inside deliver_syn; a new early return has to do the same.
runtime::Task<void> run_tun_tcp_connection(worker::TunConnection flow, TunFlowServices services,
                                           runtime::AbortSignal abort_signal) {
    nat::GlobalTunNatTable& dispatcher = *services.tun.dispatcher;
    nat::TunTcpConnectionTaskInit& inbox = flow.task;
    auto first = co_await inbox.recv();
    if (!first || inbox.is_closed()) {
        remove_tun_flow(dispatcher, flow.id);
        co_return;
    }
    nt::TunTcpSegment syn = std::move(*first);
    LOG_INFO(kWorkerLogTarget, "tun connection SYN received, setting up TCP stack: {}", flow.id);

    // Matched on address and port together, and before routing, so a fake DNS flow is never
    // translated or refused there.
    if (services.tun.dns && dialled_address(flow.id) == services.tun.dns->address) {
        TunTcpEndpoint endpoint = new_tun_tcp_endpoint(flow.id, 0, services.tun.packet_info, services.tun.writer);
        if (!deliver_syn(endpoint, std::move(syn), flow.id, dispatcher)) co_return;
        auto spawned = runtime::try_spawn(run_tun_dns_connection(std::move(endpoint.device_to_internet),
                                                                 std::move(endpoint.internet_to_device),
                                                                 services.tun.dns->context));
        if (spawned) {
            // Feeding has to run beside the DNS task, not after it: that task can read only what
            // this loop delivers.
            co_await feed_segments(flow.id, inbox, endpoint.handle);
        } else {
            endpoint.handle.abort();
        }
        remove_tun_flow(dispatcher, flow.id);
        co_return;
    }

    const runtime::ConnectAddr target(dialled_address(flow.id));
    const routing_runtime::TranslatedTarget translation = services.routing->translate_target(target);
    // A target refused here never gets an endpoint, so no handshake takes place and the client
    // sees its connect attempt fail, not a connection that opens and then breaks.
    if (translation.rejection) {
        LOG_INFO(kWorkerLogTarget, "tun connection rejected before TCP handshake: {}, {}", flow.id,
                 translation.rejection->to_string());
        if (auto written = write_syn_rejection_rst(syn, services.tun.packet_info, *services.tun.writer); !written) {
            LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] failed to write rejection RST for {}: {}", flow.id,
                     written.error().to_string());
        }
        remove_tun_flow(dispatcher, flow.id);
        co_return;
    }

    // Reserved after the refusal check, so refused flows take no id, and before the endpoint,
    // which needs the id.
    auto reservation = runner::RecordReservation::reserve(services.connections);
    TunTcpEndpoint endpoint =
        new_tun_tcp_endpoint(flow.id, reservation.id(), services.tun.packet_info, services.tun.writer);
    if (!deliver_syn(endpoint, std::move(syn), flow.id, dispatcher)) {
        co_return;  // the reservation is given back unpublished
    }

    // Nothing else feeds the endpoint yet, so the prefetch delivers segments itself; feed_segments
    // takes over the same inbox once the runner is spawned.
    Prefetched prefetched = co_await prefetch_first_payload(inbox, endpoint.handle);
    LOG_INFO(kWorkerLogTarget, "tun connection SYN delivered, spawning runner: {}", flow.id);

    net::InboundResult inbound{
        .forced_proxy_id = std::nullopt,
        .target = target,
        .device_to_internet = std::move(endpoint.device_to_internet),
        .internet_to_device = std::move(endpoint.internet_to_device),
    };
    // The prefetched bytes have already left the endpoint, so they must travel with the inbound;
    // otherwise the start of the client's stream would be lost.
    inbound = std::move(inbound).with_device_to_internet_prefetched(std::move(prefetched.bytes),
                                                                    prefetched.client_finished);
    runner::Runner runner{
        .resolver = services.resolver,
        .routing = services.routing,
        .connections = services.connections,
        .seed = runner::RecordSeed{std::move(reservation), client_address(flow.id),
                                   std::pair(client_address(flow.id), dialled_address(flow.id)),
                                   runner::kTransportTcp},
    };
    // The handle is copied, since this task goes on feeding through it, while the stages have
    // moved into inbound and go with the runner.
    auto spawned = runtime::try_spawn(run_tun_connection_runner(flow.id, std::move(runner), std::move(inbound),
                                                                abort_signal, endpoint.handle,
                                                                services.tun.dispatcher));
    if (!spawned) {
        // The refused task took the reservation and the stages with it; the client sees a reset.
        LOG_WARN(kWorkerLogTarget, "[vpn-stack worker] tun connection {} refused: {}", flow.id, spawned.error().what());
        endpoint.handle.abort();
        remove_tun_flow(dispatcher, flow.id);
        co_return;
    }

    co_await feed_segments(flow.id, inbox, endpoint.handle);
    remove_tun_flow(dispatcher, flow.id);
}

}  // namespace vpn_stack::tun
