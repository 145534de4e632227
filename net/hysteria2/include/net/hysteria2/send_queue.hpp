#pragma once
// The paced send queue between a QUIC connection and its UDP socket. Datagrams leave in
// order of (send time, sequence); one that is due within 50 us goes now. The queue is the
// back-pressure signal for a session's streams: it is full from 4,096 packets or
// 5,529,600 bytes on (fixed numbers; they do not follow the datagram size).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/time.hpp"

namespace net::hysteria2 {

inline constexpr std::size_t kMaxQueuedQuicPackets = 4096;
inline constexpr std::size_t kMaxQueuedQuicBytes = 5'529'600;  // 4,096 x 1,350
inline constexpr runtime::Duration kPacingSlack = std::chrono::microseconds(50);
// Buffer for one outgoing datagram: Initial packets are exactly this size before the
// handshake completes; afterwards the path's size, capped.
inline constexpr std::size_t kHandshakeDatagramSize = 1200;
inline constexpr std::size_t kMaxDatagramBuffer = 16383;
// The most datagrams written and sent in one go: one segmentation-offload send.
inline constexpr std::size_t kMaxBurstDatagrams = 64;

struct QueuedQuicPacket {
    std::vector<std::uint8_t> data;
    runtime::Time send_time;
    runtime::SocketAddr destination;
    runtime::SocketAddr source;
    std::uint64_t sequence = 0;
};

// One datagram the QUIC connection wrote into the caller's buffer.
struct GeneratedDatagram {
    std::size_t len = 0;
    runtime::Time send_time;
    runtime::SocketAddr destination;
    runtime::SocketAddr source;
};

// The QUIC connection as the queue sees it.
class QuicPacketSource {
public:
    virtual ~QuicPacketSource() = default;
    virtual bool is_closed_or_draining() const = 0;
    // Size of the buffer for the next datagram.
    virtual std::size_t next_datagram_capacity() const = 0;
    // The next outgoing datagram, none when there is nothing to send now.
    virtual common::IoResult<std::optional<GeneratedDatagram>> write_datagram(std::span<std::uint8_t> buffer,
                                                                           runtime::Time now) = 0;
    // How many datagrams may be written in one go before the pacer spaces the next ones.
    virtual std::size_t burst_datagrams() const = 0;
    // A burst of `bytes` was written (and handed to the socket): the next may leave no
    // earlier than the pacer says.
    virtual void burst_written(runtime::Time now, std::size_t bytes) = 0;
};

// The socket as the queue sees it: sends from the front of `batch` in order and reports how
// many left; an error of kind WouldBlock means the socket takes nothing now.
class QuicDatagramSink {
public:
    virtual ~QuicDatagramSink() = default;
    virtual common::IoResult<std::size_t> send_quic_batch(std::span<const QueuedQuicPacket> batch) = 0;
};

using QuicClock = std::function<runtime::Time()>;

// The maximum pacing rate as a token bucket: a datagram that finds too few tokens gets a
// later send time, so it waits in the queue like any paced datagram.
class PacingTokenBucket {
public:
    PacingTokenBucket(std::uint64_t rate_mbps, std::uint64_t burst_bytes);
    // The earliest time, not before `earliest`, at which `bytes` may leave; takes the tokens.
    runtime::Time reserve(runtime::Time earliest, std::size_t bytes);

private:
    double bytes_per_ns_;
    double burst_;
    double tokens_;
    runtime::Time last_{};
    bool started_ = false;
};

class QuicSendQueue {
public:
    // `max_pacing_rate_mbps` adds the token bucket; its burst is `burst_bytes`.
    explicit QuicSendQueue(QuicClock clock, std::optional<std::uint64_t> max_pacing_rate_mbps = std::nullopt,
                           std::uint64_t burst_bytes = 10 * 1350);

    std::size_t packet_count() const noexcept { return heap_.size(); }
    std::size_t queued_bytes() const noexcept { return queued_bytes_; }
    bool empty() const noexcept { return heap_.empty(); }
    bool is_full() const noexcept;
    runtime::Time now() const { return clock_(); }

    // Due when not later than now + 50 us.
    bool is_due(runtime::Time send_time) const;
    // None when empty; else the time until the earliest send time minus 50 us, or zero.
    std::optional<runtime::Duration> next_progress_delay() const;

    // The send time a new datagram gets: its own, or later under the maximum pacing rate.
    runtime::Time paced_send_time(runtime::Time send_time, std::size_t len);

    // Adds a datagram just written (the first `len` bytes of `bytes`) to `batch`, with its
    // send time under the maximum pacing rate; the batch goes first when the new datagram
    // takes another path or is due later than the batch's head.
    common::IoResult<void> add_to_batch(QuicDatagramSink& sink, std::vector<QueuedQuicPacket>& batch,
                                        std::span<const std::uint8_t> bytes, const GeneratedDatagram& datagram);

    // Queues every packet, numbering them in order.
    void queue_quic_packets(std::vector<QueuedQuicPacket> batch);
    // Sends due packets in heap order, at most `budget`; returns how many left.
    common::IoResult<std::size_t> send_due_quic_packets(QuicDatagramSink& sink, std::size_t budget);
    // Sends the batch now when its first datagram is due, else queues it; what the socket
    // cannot take is queued in order.
    common::IoResult<void> send_or_queue_quic_batch(QuicDatagramSink& sink, std::vector<QueuedQuicPacket> batch);
    // Sends due packets and asks the connection for new ones, up to 4,096 of each.
    common::IoResult<void> flush_quic_packets(QuicPacketSource& source, QuicDatagramSink& sink);
    // Flushes when the earliest queued packet is due; returns whether it did.
    common::IoResult<bool> flush_due_quic_packets(QuicPacketSource& source, QuicDatagramSink& sink);

private:
    void push(QueuedQuicPacket packet);
    QueuedQuicPacket pop();
    const QueuedQuicPacket& top() const { return heap_.front(); }

    QuicClock clock_;
    std::optional<PacingTokenBucket> rate_limit_;
    std::vector<QueuedQuicPacket> heap_;
    std::vector<std::uint8_t> scratch_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace net::hysteria2
