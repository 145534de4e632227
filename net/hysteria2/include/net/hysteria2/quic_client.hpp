#pragma once
// A QUIC client on this worker's runtime: its UDP socket, its connection and its paced send
// queue, and the waits that drive them before a session's own event loop exists
// (handshake, authentication). Sessions build on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/hysteria2/quic_config.hpp"
#include "net/hysteria2/quic_connection.hpp"
#include "net/hysteria2/send_queue.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"
#include "runtime/io/udp.hpp"

namespace net::hysteria2 {

// The send queue's view of a runtime UDP socket. The socket is bound to one local address,
// so each datagram's source is that address.
class UdpQuicSink final : public QuicDatagramSink {
public:
    explicit UdpQuicSink(runtime::UdpSocket socket) : socket_(std::move(socket)) {}
    common::IoResult<std::size_t> send_quic_batch(std::span<const QueuedQuicPacket> batch) override;

private:
    runtime::UdpSocket socket_;
    std::vector<runtime::UdpDatagram> datagrams_;
};

class QuicClient {
public:
    // Binds a UDP socket to the unspecified address of the server's family (the runtime
    // binds it to the upstream interface), builds the configuration, creates the connection
    // with a random source id and sends the first Initial.
    static common::IoResult<std::unique_ptr<QuicClient>> open(const Hysteria2Endpoint& endpoint,
                                                              const runtime::SocketAddr& server,
                                                              const TrustSources& trust = TrustSources::system());

    // Drives the connection until its handshake completes: ConnectionAborted
    // "hysteria2 quic handshake closed" when it closes first. The only time limit is the
    // idle time-out.
    runtime::Task<common::IoResult<void>> handshake();
    // One step of progress: send what is due, or wait for a datagram, the connection's timer
    // or the next paced send time, then flush.
    runtime::Task<common::IoResult<void>> wait_for_io();

    common::IoResult<void> flush() { return queue_.flush_quic_packets(*connection_, sink_); }
    common::IoResult<bool> flush_due() { return queue_.flush_due_quic_packets(*connection_, sink_); }
    // Hands stream bytes to the connection, one datagram at a time, each through the send
    // queue, until every byte (and the end, with `fin`) is taken, flow control blocks, the
    // queue is full or the stream is gone. The bytes must stay alive until acknowledged.
    struct StreamSend {
        StreamWrite::Status status = StreamWrite::Status::Written;
        std::size_t taken = 0;
        bool fin_taken = false;
    };
    common::IoResult<StreamSend> send_stream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);

    // Feeds received datagrams to the connection; datagrams from anyone but the server are
    // ignored.
    common::IoResult<void> process_datagrams(std::span<const runtime::UdpRecvMeta> meta, std::size_t count,
                                             std::span<const std::uint8_t> data, std::size_t slot_size);
    // The time until the connection's timer, if set.
    std::optional<runtime::Duration> quic_timeout() const;

    QuicClientConnection& connection() noexcept { return *connection_; }
    const QuicClientConnection& connection() const noexcept { return *connection_; }
    QuicSendQueue& send_queue() noexcept { return queue_; }
    QuicDatagramSink& sink() noexcept { return sink_; }
    const runtime::UdpSocket& socket() const noexcept { return socket_; }
    const runtime::SocketAddr& local_addr() const noexcept { return local_; }
    const runtime::SocketAddr& server_addr() const noexcept { return server_; }
    const QuicConfig& config() const noexcept { return config_; }

private:
    // Feeds `received` datagrams, then what else is queued (a bounded number of receive
    // calls), and flushes once.
    common::IoResult<void> receive_queued(std::size_t received);

    QuicClient(runtime::UdpSocket socket, QuicConfig config, const runtime::SocketAddr& local,
               const runtime::SocketAddr& server);

    runtime::UdpSocket socket_;
    UdpQuicSink sink_;
    QuicConfig config_;
    runtime::SocketAddr local_;
    runtime::SocketAddr server_;
    QuicSendQueue queue_;
    std::unique_ptr<QuicClientConnection> connection_;
    // Batched receives: equal slots, one message each (a datagram, or a run of them with
    // receive offload).
    std::size_t recv_batch_;
    std::size_t recv_slot_;
    std::vector<std::uint8_t> recv_buffer_;
    std::vector<runtime::UdpRecvMeta> recv_meta_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace net::hysteria2
