/*
 * Drives one QUIC connection over a UDP socket: datagrams made by the connection pass through a
 * pacing queue to the socket, and received ones are fed back into the connection. `open` sets up
 * the socket, the configuration and the connection in that order; the caller then runs `handshake`
 * and goes on calling `wait_for_io`, which acts on the earliest of an arriving datagram, the QUIC
 * timer and the queue's pacing time. Received batches share one buffer cut into equal slots, so a
 * batch has to be fed to the connection before the next receive call overwrites it.
 */
#include "net/hysteria2/quic_client.hpp"

#include <algorithm>
#include <variant>

#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace net::hysteria2 {
namespace {

// Messages taken per receive call, and receive calls per wake-up before the other tasks of
// the worker get their turn.
constexpr std::size_t kRecvBatch = 32;
// At 32 messages a call this allows 256 messages per wake-up; with offload, 64 runs of datagrams.
constexpr std::size_t kRecvCallsPerWake = 8;
// A slot of the receive buffer holds the largest datagram we asked the server for, and never
// less than a common path's MTU; with receive offload, a whole run of datagrams (fewer slots
// then, as each run holds many).
constexpr std::size_t kMinRecvSlot = 2048;
// The top of the 16-bit UDP length, so a slot can't cut a run short. Eight such slots take 524,280
// bytes, against 65,536 for 32 slots of 2,048.
constexpr std::size_t kOffloadRecvSlot = 65535;
constexpr std::size_t kOffloadRecvBatch = 8;
// A window's worth of datagrams may arrive while the worker is busy elsewhere; the default
// buffer (about 200 KiB, three offloaded runs) would drop them.
constexpr std::size_t kSocketReceiveBuffer = 4 * 1024 * 1024;

// The family has to follow the server's, as an IPv4 socket can't send to an IPv6 address. Port 0
// lets the kernel choose a free port.
runtime::SocketAddr unspecified_like(const runtime::SocketAddr& server) {
    runtime::SocketAddr any;
    any.family = server.family;
    any.port = 0;
    return any;
}

}  // namespace

common::IoResult<std::size_t> UdpQuicSink::send_quic_batch(std::span<const QueuedQuicPacket> batch) {
    datagrams_.clear();
    for (const QueuedQuicPacket& packet : batch) {
        datagrams_.push_back(runtime::UdpDatagram{packet.destination, packet.data, std::nullopt});
    }
    return socket_.try_send_batch(datagrams_);
}

// The batch size doubles as the record of whether the socket accepted receive offload: 8 when it
// did, 32 when not. The slot size and both receive arrays are computed from it, so the class must
// declare `recv_batch_` before them, and `recv_slot_` before `recv_buffer_`.
QuicClient::QuicClient(runtime::UdpSocket socket, QuicConfig config, const runtime::SocketAddr& local,
                       const runtime::SocketAddr& server)
    : socket_(socket),
      sink_(socket),
      config_(std::move(config)),
      local_(local),
      server_(server),
      queue_([] { return runtime::Time::now(); }, config_.tuning.max_pacing_rate_mbps,
             10 * config_.tuning.max_datagram_size),
      recv_batch_(socket_.enable_receive_offload() ? kOffloadRecvBatch : kRecvBatch),
      recv_slot_(recv_batch_ == kOffloadRecvBatch
                     ? kOffloadRecvSlot
                     : std::max<std::size_t>(config_.tuning.max_datagram_size, kMinRecvSlot)),
      recv_buffer_(recv_batch_ * recv_slot_),
      recv_meta_(recv_batch_) {}

// Every step that can fail returns its error with nothing left behind. `connection_` is set only
// near the end, so no method that uses it may be called on the client before then.
common::IoResult<std::unique_ptr<QuicClient>> QuicClient::open(const Hysteria2Endpoint& endpoint,
                                                               const runtime::SocketAddr& server,
                                                               const TrustSources& trust) {
    auto socket = runtime::UdpSocket::bind(unspecified_like(server));
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto local = socket->local_addr();
    if (!local) return std::unexpected(std::move(local.error()));
    auto config = build_quic_config(endpoint, trust);
    if (!config) return std::unexpected(std::move(config.error()));
    auto scid = random_connection_id();
    if (!scid) return std::unexpected(std::move(scid.error()));

    (void)socket->set_receive_buffer_size(kSocketReceiveBuffer);
    std::unique_ptr<QuicClient> client(new QuicClient(*socket, std::move(*config), *local, server));
    // Without an SNI setting the server's own host is used, both as the name offered in the
    // handshake and as the one checked against the certificate.
    const std::string_view server_name = endpoint.sni.empty() ? endpoint.server.view() : endpoint.sni.view();
    auto connection =
        QuicClientConnection::create(client->config_, server_name, *scid, *local, server, runtime::Time::now());
    if (!connection) return std::unexpected(std::move(connection.error()));
    client->connection_ = std::move(*connection);
    // Lets the handshake's first packet leave now, so that the caller's first wait has an answer
    // to wait for.
    if (auto flushed = client->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return client;
}

// Packs `data` into datagrams until it is all taken, the stream or the library accepts no more, or
// the queue is full. A short count is normal: the caller keeps the rest from `taken` on and calls
// again, with `fin` still set if `fin_taken` is false.
common::IoResult<QuicClient::StreamSend> QuicClient::send_stream(std::int64_t stream_id,
                                                                 std::span<const std::uint8_t> data, bool fin) {
    StreamSend out;
    std::vector<QueuedQuicPacket> batch;
    std::size_t in_burst = 0;
    std::size_t burst_bytes = 0;
    // A burst leaves in one send; then the pacer decides when the next may be written.
    const auto end_burst = [&]() -> common::IoResult<void> {
        if (auto sent = queue_.send_or_queue_quic_batch(sink_, std::exchange(batch, {})); !sent) return sent;
        if (in_burst > 0) connection_->burst_written(runtime::Time::now(), burst_bytes);
        in_burst = 0;
        burst_bytes = 0;
        return {};
    };
    // Read once for the whole call. With a limit of 10, 25 full datagrams go as bursts of 10, 10
    // and 5 if the pacer lets them all out, the last through the `end_burst` after the loop.
    const std::size_t burst = connection_->burst_datagrams();
    while (!queue_.is_full() && !connection_->is_closed()) {
        const std::size_t capacity = connection_->next_datagram_capacity();
        if (scratch_.size() < capacity) scratch_.resize(capacity);
        const runtime::Time now = runtime::Time::now();
        auto written = connection_->write_stream(std::span(scratch_).first(capacity), stream_id,
                                                 data.subspan(out.taken), fin, now);
        if (!written) return std::unexpected(std::move(written.error()));
        out.status = written->status;
        // A blocked, stopped or unknown stream is reported as a status, not an error: the
        // connection goes on, and `taken` still counts what earlier rounds took.
        if (written->status != StreamWrite::Status::Written) break;
        out.taken += written->taken;
        out.fin_taken = written->fin_taken;
        // Accepted but no datagram: the congestion window or the pacer holds the library back, and
        // trying again at once would only spin.
        if (!written->datagram) break;
        const auto bytes = std::span<const std::uint8_t>(scratch_).first(written->datagram->len);
        if (auto added = queue_.add_to_batch(sink_, batch, bytes, *written->datagram); !added) {
            return std::unexpected(std::move(added.error()));
        }
        burst_bytes += bytes.size();
        if (++in_burst == burst) {
            if (auto ended = end_burst(); !ended) return std::unexpected(std::move(ended.error()));
        }
        // A lone fin (empty `data`) is done only when `fin_taken` is set, as the byte counts are
        // equal from the start.
        if (out.taken == data.size() && (!fin || out.fin_taken)) break;
    }
    if (auto ended = end_burst(); !ended) return std::unexpected(std::move(ended.error()));
    return out;
}

// None when the library has no timer armed. A zero or negative result means the timer is due,
// which `wait_for_io` tests for.
std::optional<runtime::Duration> QuicClient::quic_timeout() const {
    auto at = connection_->expiry();
    if (!at) return std::nullopt;
    return at->duration_since_time(runtime::Time::now());
}

// Message i starts at i * slot_size, wherever the one before it ended: with slots of 65,535 bytes,
// message 2 starts at 131,070.
common::IoResult<void> QuicClient::process_datagrams(std::span<const runtime::UdpRecvMeta> meta, std::size_t count,
                                                     std::span<const std::uint8_t> data, std::size_t slot_size) {
    const runtime::Time now = runtime::Time::now();
    for (std::size_t i = 0; i < count && i < meta.size(); ++i) {
        // The socket is bound but not connected, so the kernel delivers datagrams from other
        // senders too; they are skipped without an error.
        if (!(meta[i].source == server_)) continue;
        const std::size_t start = i * slot_size;
        // `start` is tested first so that the subtraction can't wrap around.
        if (start > data.size() || meta[i].len > data.size() - start) {
            return common::io_fail(common::IoErrorKind::InvalidData, "udp batch receive metadata exceeds data buffer");
        }
        // A run of datagrams from receive offload is fed one datagram at a time.
        const auto message = data.subspan(start, meta[i].len);
        // A run of 3,000 bytes with segments of 1,200 is fed as 1,200, 1,200 and 600. An empty
        // message gives a step of 0, but the loop body doesn't run for it.
        const std::size_t step = meta[i].segment_size == 0 ? message.size() : meta[i].segment_size;
        for (std::size_t offset = 0; offset < message.size(); offset += step) {
            const auto datagram = message.subspan(offset, std::min(step, message.size() - offset));
            if (auto received = connection_->receive(datagram, local_, meta[i].source, now); !received) {
                return received;
            }
        }
    }
    return {};
}

// There is no deadline here. On the idle time-out `handle_expiry` marks the connection closed and
// returns success, and the next pass turns that into ConnectionAborted.
runtime::Task<common::IoResult<void>> QuicClient::handshake() {
    for (;;) {
        if (connection_->handshake_completed()) co_return common::IoResult<void>{};
        if (connection_->is_closed()) {
            co_return common::io_fail(common::IoErrorKind::ConnectionAborted, "hysteria2 quic handshake closed");
        }
        if (auto step = co_await wait_for_io(); !step) co_return step;
    }
}

// Feeds the batch already in the buffer, then takes further batches without waiting.
common::IoResult<void> QuicClient::receive_queued(std::size_t received) {
    if (auto due = flush_due(); !due) return std::unexpected(std::move(due.error()));
    for (std::size_t calls = 1;; ++calls) {
        if (auto fed = process_datagrams(recv_meta_, received, recv_buffer_, recv_slot_); !fed) return fed;
        // The acknowledgment leaves with each batch: a sender whose window is small waits for
        // nothing but it.
        if (auto flushed = flush(); !flushed) return flushed;
        // A batch that isn't full is taken to mean that the socket is empty, which saves a call
        // that would only return WouldBlock.
        if (received < recv_batch_ || calls == kRecvCallsPerWake || connection_->is_closed()) break;
        auto more = socket_.try_recv_batch(recv_meta_, recv_batch_, recv_buffer_);
        if (!more) {
            if (more.error().kind() == common::IoErrorKind::WouldBlock) break;
            return std::unexpected(std::move(more.error()));
        }
        received = *more;
    }
    return {};
}

// One step of the connection's loop: it does what is due or waits for the next event. Success
// doesn't mean that data came, so the caller checks its own condition and calls again.
runtime::Task<common::IoResult<void>> QuicClient::wait_for_io() {
    // An absent delay compares unequal to zero, so only a queue with something due now comes in
    // here.
    if (!queue_.empty() && queue_.next_progress_delay() == runtime::Duration::zero()) {
        auto flushed = flush();
        // Still due after the flush: the socket is full. Let the worker's other tasks run
        // before the caller tries again.
        if (flushed && queue_.next_progress_delay() == runtime::Duration::zero()) co_await runtime::yield_now();
        co_return flushed;
    }
    const std::optional<runtime::Duration> quic_delay = quic_timeout();
    const std::optional<runtime::Duration> pacing_delay = queue_.next_progress_delay();
    if (!quic_delay && !pacing_delay) {
        auto received = co_await socket_.recv_batch(recv_meta_, recv_batch_, recv_buffer_);
        if (!received) co_return std::unexpected(std::move(received.error()));
        co_return receive_queued(*received);
    }
    // On a tie the QUIC timer wins. Nothing is lost by it, as the flush that the pacer needs
    // follows in both cases.
    const bool quic_first = quic_delay && (!pacing_delay || *quic_delay <= *pacing_delay);
    const runtime::Duration delay = quic_first ? *quic_delay : *pacing_delay;
    if (delay <= runtime::Duration::zero()) {
        // Due already (the pacer's next send time among them): no wait, and no timer.
        if (quic_first) {
            // The expiry comes before the flush so that the flush can carry what the timer calls
            // for, such as a probe.
            if (auto expired = connection_->handle_expiry(runtime::Time::now()); !expired) co_return expired;
        }
        co_return flush();
    }
    auto raced = co_await runtime::select(socket_.recv_batch(recv_meta_, recv_batch_, recv_buffer_),
                                          runtime::sleep(delay));
    if (raced.index() == 0) {
        auto& received = std::get<0>(raced);
        if (!received) co_return std::unexpected(std::move(received.error()));
        co_return receive_queued(*received);
    }
    if (quic_first) {
        if (auto expired = connection_->handle_expiry(runtime::Time::now()); !expired) co_return expired;
    }
    co_return flush();
}

}  // namespace net::hysteria2
