#include "net/hysteria2/quic_client.hpp"

#include <algorithm>
#include <variant>

#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace net::hysteria2 {
namespace {

constexpr std::size_t kRecvBufferSize = 65535;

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

QuicClient::QuicClient(runtime::UdpSocket socket, QuicConfig config, const runtime::SocketAddr& local,
                       const runtime::SocketAddr& server)
    : socket_(socket),
      sink_(socket),
      config_(std::move(config)),
      local_(local),
      server_(server),
      queue_([] { return runtime::Time::now(); }, config_.tuning.max_pacing_rate_mbps,
             10 * config_.tuning.max_datagram_size),
      recv_buffer_(kRecvBufferSize) {}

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

    std::unique_ptr<QuicClient> client(new QuicClient(*socket, std::move(*config), *local, server));
    const std::string_view server_name = endpoint.sni.empty() ? endpoint.server.view() : endpoint.sni.view();
    auto connection =
        QuicClientConnection::create(client->config_, server_name, *scid, *local, server, runtime::Time::now());
    if (!connection) return std::unexpected(std::move(connection.error()));
    client->connection_ = std::move(*connection);
    if (auto flushed = client->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return client;
}

common::IoResult<QuicClient::StreamSend> QuicClient::send_stream(std::int64_t stream_id,
                                                                 std::span<const std::uint8_t> data, bool fin) {
    StreamSend out;
    while (!queue_.is_full() && !connection_->is_closed()) {
        const std::size_t capacity = connection_->next_datagram_capacity();
        if (scratch_.size() < capacity) scratch_.resize(capacity);
        const runtime::Time now = runtime::Time::now();
        auto written = connection_->write_stream(std::span(scratch_).first(capacity), stream_id,
                                                 data.subspan(out.taken), fin, now);
        if (!written) return std::unexpected(std::move(written.error()));
        out.status = written->status;
        if (written->status != StreamWrite::Status::Written) break;
        out.taken += written->taken;
        out.fin_taken = written->fin_taken;
        if (!written->datagram) break;
        std::vector<std::uint8_t> buffer(scratch_.begin(),
                                         scratch_.begin() + static_cast<std::ptrdiff_t>(written->datagram->len));
        std::vector<QueuedQuicPacket> batch;
        const runtime::Time send_time = queue_.paced_send_time(written->datagram->send_time, buffer.size());
        batch.push_back(QueuedQuicPacket{std::move(buffer), send_time, written->datagram->destination,
                                         written->datagram->source, 0});
        if (auto sent = queue_.send_or_queue_quic_batch(sink_, std::move(batch)); !sent) {
            return std::unexpected(std::move(sent.error()));
        }
        if (out.taken == data.size() && (!fin || out.fin_taken)) break;
    }
    return out;
}

std::optional<runtime::Duration> QuicClient::quic_timeout() const {
    auto at = connection_->expiry();
    if (!at) return std::nullopt;
    return at->duration_since_time(runtime::Time::now());
}

common::IoResult<void> QuicClient::process_datagrams(std::span<const runtime::UdpRecvMeta> meta, std::size_t count,
                                                     std::span<const std::uint8_t> data, std::size_t slot_size) {
    for (std::size_t i = 0; i < count && i < meta.size(); ++i) {
        if (!(meta[i].source == server_)) continue;
        const std::size_t start = i * slot_size;
        if (start > data.size() || meta[i].len > data.size() - start) {
            return common::io_fail(common::IoErrorKind::InvalidData, "udp batch receive metadata exceeds data buffer");
        }
        auto received = connection_->receive(data.subspan(start, meta[i].len), local_, meta[i].source,
                                             runtime::Time::now());
        if (!received) return received;
    }
    return {};
}

runtime::Task<common::IoResult<void>> QuicClient::handshake() {
    for (;;) {
        if (connection_->handshake_completed()) co_return common::IoResult<void>{};
        if (connection_->is_closed()) {
            co_return common::io_fail(common::IoErrorKind::ConnectionAborted, "hysteria2 quic handshake closed");
        }
        if (auto step = co_await wait_for_io(); !step) co_return step;
    }
}

runtime::Task<common::IoResult<void>> QuicClient::wait_for_io() {
    if (!queue_.empty() && queue_.next_progress_delay() == runtime::Duration::zero()) {
        auto flushed = flush();
        // Still due after the flush: the socket is full. Let the worker's other tasks run
        // before the caller tries again.
        if (flushed && queue_.next_progress_delay() == runtime::Duration::zero()) co_await runtime::yield_now();
        co_return flushed;
    }
    const std::optional<runtime::Duration> quic_delay = quic_timeout();
    const std::optional<runtime::Duration> pacing_delay = queue_.next_progress_delay();
    std::array<runtime::UdpRecvMeta, 1> meta;
    std::span<std::uint8_t> buffer(recv_buffer_);
    if (!quic_delay && !pacing_delay) {
        auto received = co_await socket_.recv_batch(meta, 1, buffer);
        if (!received) co_return std::unexpected(std::move(received.error()));
        if (auto due = flush_due(); !due) co_return std::unexpected(std::move(due.error()));
        if (auto fed = process_datagrams(meta, *received, buffer, buffer.size()); !fed) co_return fed;
        co_return flush();
    }
    const bool quic_first = quic_delay && (!pacing_delay || *quic_delay <= *pacing_delay);
    const runtime::Duration delay = quic_first ? *quic_delay : *pacing_delay;
    auto raced = co_await runtime::select(socket_.recv_batch(meta, 1, buffer), runtime::sleep(delay));
    if (raced.index() == 0) {
        auto& received = std::get<0>(raced);
        if (!received) co_return std::unexpected(std::move(received.error()));
        if (auto due = flush_due(); !due) co_return std::unexpected(std::move(due.error()));
        if (auto fed = process_datagrams(meta, *received, buffer, buffer.size()); !fed) co_return fed;
    } else if (quic_first) {
        if (auto expired = connection_->handle_expiry(runtime::Time::now()); !expired) co_return expired;
    }
    co_return flush();
}

}  // namespace net::hysteria2
