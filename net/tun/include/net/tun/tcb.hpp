#pragma once
// The user-space TCP endpoint of TUN flows (passive, IPv4): one record per connection,
// owned by one worker thread, reached through a shared pointer with one exclusive borrow at
// a time. It answers the application's SYN, takes its segments in order (buffering those
// that arrive early), hands in-order payload to the relay through the read queue, sends the
// relay's data as segments built in front of the payload (through a device in offload mode,
// as super-packets with the headers beside the payload), retransmits, probes a closed
// window and closes with FIN or RST. No congestion control, no selective acknowledgment,
// no TIME_WAIT.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/tun/device_writer.hpp"
#include "net/tun/packet.hpp"
#include "net/tun/segment.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::tun::tcp {

using namespace std::chrono_literals;

inline constexpr std::size_t kSegmentSize = packet::kMaxSegmentPayload;
inline constexpr std::uint8_t kWindowScale = 8;
inline constexpr std::size_t kReceiveBuffer = 26400;
// Unsent plus unacknowledged bytes the relay may queue on one connection.
inline constexpr std::size_t kSendLimit = 98304;
// The same through a device in offload mode (six 64 KiB super-packets): the client's ACKs
// cross the reader thread and the flow inbox before room opens again, and 96 KiB left the
// worker waiting on them (the engine's TUN bench: about 1.4 times the rate). A plain device
// keeps 96 KiB: bursts of some 300 single packets overrun the receiver's buffer.
inline constexpr std::size_t kOffloadSendLimit = 393216;
inline constexpr runtime::Duration kProbeInterval = 200ms;
inline constexpr runtime::Duration kClosingTimeout = 30s;
// The retransmission time-out starts at the probe interval and doubles up to this.
inline constexpr runtime::Duration kMaxRetransmitTimeout = 6400ms;
// Duplicate acknowledgments that resend the oldest unacknowledged segment at once. One is
// enough while the window has room and nothing new waits: no further segment could draw
// more (a receiver sends one per packet, and one packet may carry a whole run of segments).
inline constexpr int kDuplicateAckThreshold = 3;

enum class TcpState : std::uint8_t {
    Closed = 0,
    Listen = 1,
    SynReceived = 2,
    Established = 3,
    FinWait1 = 4,
    FinWait2 = 5,
    CloseWait = 6,
    LastAck = 7,
    Closing = 8,
};

std::string_view tcp_state_name(TcpState state) noexcept;
// FinWait1, FinWait2, LastAck and Closing.
constexpr bool is_closing_state(TcpState state) noexcept {
    return ((0x1b0u >> static_cast<unsigned>(state)) & 1u) != 0;
}

// Sequence numbers compare by the sign of their 32-bit difference.
constexpr bool seq_lt(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }
constexpr bool seq_le(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) <= 0; }

// The empty message of the read and drain signals.
struct Signal {};
using SignalSender = runtime::Sender<Signal>;
using SignalReceiver = runtime::Receiver<Signal>;

// Where in-order payload leaves the record.
class TcpReceiveSink {
public:
    virtual ~TcpReceiveSink() = default;
    virtual common::IoResult<void> push_payload(zbytes::Bytes payload) = 0;
    virtual std::size_t pending_bytes() const = 0;
};

// The receive sink over the record's read queue and read signal.
class SenderReceiveSink final : public TcpReceiveSink {
public:
    SenderReceiveSink(zbytes::BytesList& queue, std::optional<SignalSender>& signal) : queue_(queue), signal_(signal) {}
    common::IoResult<void> push_payload(zbytes::Bytes payload) override;
    std::size_t pending_bytes() const override { return queue_.len(); }

private:
    zbytes::BytesList& queue_;
    std::optional<SignalSender>& signal_;
};

struct RuntimeTunTcb {
    std::optional<runtime::Time> probe_mark;
    std::optional<runtime::Time> close_mark;
    std::optional<runtime::SocketAddr> source;
    std::optional<runtime::SocketAddr> destination;
    std::uint64_t connection_id = 0;
    std::map<std::uint32_t, TunTcpSegment> out_of_order;
    zbytes::BytesList unacked;
    zbytes::BytesList unsent;
    std::optional<std::uint16_t> source_port;
    std::optional<std::uint16_t> destination_port;
    std::uint32_t iss = 0;
    std::uint32_t snd_ack = 0;
    std::uint32_t snd_nxt = 0;
    std::uint32_t rcv_adv = 0;
    std::optional<std::uint32_t> rcv_nxt;
    std::uint32_t last_ack_sent = 0;
    std::optional<std::uint32_t> fin_seq;
    std::uint16_t snd_wnd = 0;
    std::uint16_t rcv_wnd_field = 0;
    bool aborted = false;
    bool window_closed = false;
    bool close_requested = false;
    bool ack_pending = false;
    bool force_ack = false;
    bool read_closed = false;
    bool all_acked = false;
    TcpState state = TcpState::Listen;
    std::uint8_t snd_wscale = 0;
    std::optional<runtime::Time> timer_deadline;

    // Retransmission time-out: measured from the last progress of the oldest unacknowledged
    // sequence number (or its last resend), doubled per expiry.
    std::optional<runtime::Time> rto_mark;
    std::uint8_t rto_backoff = 0;
    // Acknowledgments in a row that repeat `snd_ack` with the same window and no data.
    int duplicate_acks = 0;
    bool fast_retransmit_due = false;
    // The oldest segment was already resent for the duplicates of this `snd_ack`.
    bool fast_retransmitted = false;
    // The furthest right edge of the receive window ever advertised: segments up to it are
    // taken even after the window has shrunk, so data in flight is not dropped.
    std::uint32_t rcv_edge = 0;
    // Payload bytes held in `out_of_order`.
    std::size_t out_of_order_bytes = 0;
    // Payload bytes sent again (retransmissions and probes), for diagnostics and tests.
    std::uint64_t retransmitted_bytes = 0;
};

class TcbCell;
using TcbRef = std::shared_ptr<TcbCell>;
using TcbWeak = std::weak_ptr<TcbCell>;

// Where a record takes its time from and how it arms its timer. The default reads the
// runtime's clock and sleeps on the current worker's runtime; tests drive a fake one.
class TcbTimerDriver {
public:
    virtual ~TcbTimerDriver() = default;
    virtual runtime::Time now() = 0;
    // Arranges for `timer_wake(record, deadline, generation)` to run at `deadline`, and
    // again at the time it returns, while it returns one. False when the timer can't be
    // armed (the worker's task table is full).
    virtual bool arm(TcbWeak record, runtime::Time deadline, std::uint64_t generation) = 0;
};

TcbTimerDriver& runtime_timer_driver();

class RuntimeTunTcbShared {
public:
    // A record in state Listen for flow `id`.
    static TcbRef create(const SocketId& id, std::uint64_t connection_id, SignalSender read_signal,
                         SignalSender drain_signal, std::shared_ptr<TunPacketWriter> writer, bool prefix,
                         TcbTimerDriver* driver = nullptr);

    RuntimeTunTcbShared(const RuntimeTunTcbShared&) = delete;
    RuntimeTunTcbShared& operator=(const RuntimeTunTcbShared&) = delete;

    // --- Operations; the caller holds the record's borrow. ---

    // One segment of the flow; errors come only from the device writer or the receive sink.
    common::IoResult<void> receive_segment(TunTcpSegment segment);
    // Up to `max` bytes of in-order payload; sends a window update when the window reopens.
    zbytes::BytesList take_read_payload(std::size_t max);
    // Sends RST+ACK and resets the record.
    void abort();
    bool terminal() const noexcept { return tcb.aborted || tcb.state == TcpState::Closed; }

    // Sends what the windows allow, resends when the window reopens, probes a closed one and
    // sends the FIN of a requested close. A device error is returned; unsent data stays.
    common::IoResult<void> send_path() { return send_path_impl(false); }
    // The relay finished sending: FIN now when nothing is unsent, else after the last data.
    void request_close();
    // Sets `probe_mark` when the bytes in flight fill the peer's window and it is not set.
    void note_window_full_if_needed();
    // Arms the one timer of the connection for the earliest of its deadlines. A connection
    // whose timer can't be armed is reset: it could neither resend nor close.
    void reschedule_timer();
    // Drops both signal senders once the connection is aborted or closed.
    void drop_signals_if_finished();
    void notify_drain();

    // Sequence space sent but not acknowledged.
    std::uint32_t in_flight() const noexcept { return tcb.snd_nxt - tcb.snd_ack; }
    // The peer's window in bytes.
    std::uint64_t scaled_send_window() const noexcept;
    // How many bytes the relay may queue (unsent plus unacknowledged), by the writer's mode.
    std::size_t send_limit() const noexcept {
        return writer->mode() == TunDeviceMode::Offload ? kOffloadSendLimit : kSendLimit;
    }
    runtime::Time now() const { return driver_->now(); }
    const SocketId& id() const noexcept { return id_; }

    // The timer: runs at `deadline`; returns when to run again, if the deadline moved later.
    friend std::optional<runtime::Time> timer_wake(const TcbWeak& record, runtime::Time deadline,
                                                   std::uint64_t generation);

    std::shared_ptr<TunPacketWriter> writer;
    bool prefix = false;
    zbytes::BytesList read_queue;
    std::optional<SignalSender> read_signal;
    std::optional<SignalSender> drain_signal;
    std::uint64_t timer_generation = 0;
    RuntimeTunTcb tcb;

private:
    friend class TcbCell;
    RuntimeTunTcbShared() = default;

    common::IoResult<void> receive_in_order(TunTcpSegment segment);
    common::IoResult<void> drain_out_of_order(std::uint32_t from);
    // The state machine on one in-order segment.
    common::IoResult<void> state_machine(TunTcpSegment segment);
    common::IoResult<void> process_acknowledging(TunTcpSegment& segment);
    common::IoResult<void> deliver_payload(TunTcpSegment& segment);
    // Takes the acknowledgment and window of a segment taken by the state machine.
    void take_ack_and_window(const TunTcpSegment& segment);
    // Drops acknowledged bytes when `ack` is acceptable; true when it made progress.
    bool advance_snd_ack(std::uint32_t ack);
    void note_duplicate_ack(const TunTcpSegment& segment);
    void update_probe_mark();
    void update_all_acked() noexcept;
    void recompute_receive_window();
    void flush_pending_ack();
    void set_close_mark();
    void reset_record();

    common::IoResult<void> send_path_impl(bool from_timer);
    // Unsent bytes the peer's window and the state let go now.
    std::size_t sendable() const noexcept;
    common::IoResult<void> send_new_data();
    // send_new_data through a device in offload mode: super-packets gathered from the unsent
    // chunks where they lie.
    common::IoResult<void> send_super_packets();
    common::IoResult<void> retransmit(std::size_t n);
    void send_probe();
    void send_fin();
    void closing_step();
    void on_timer_expiry(runtime::Time now);
    void retransmit_on_timeout();
    std::optional<runtime::Time> compute_deadline() const;

    packet::TcpHeaderFields header(std::uint32_t seq, TcpFlags flags) const;
    // A control packet, written alone; a device error is dropped.
    void send_control(std::uint32_t seq, TcpFlags flags);
    void send_ack();
    void send_syn_ack();
    common::IoResult<void> write_alone(std::span<const std::uint8_t> packet);
    void note_sent(runtime::Time now);

    SocketId id_;
    TcbTimerDriver* driver_ = nullptr;
    TcbWeak self_;
    std::vector<zbytes::Bytes> batch_;
};

// The record with its borrow flag: a second borrow while one is alive ends the process.
class TcbCell {
public:
    class Borrow {
    public:
        explicit Borrow(TcbCell& cell);
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        ~Borrow() { cell_.borrowed_ = false; }
        RuntimeTunTcbShared* operator->() const noexcept { return &cell_.record_; }
        RuntimeTunTcbShared& operator*() const noexcept { return cell_.record_; }

    private:
        TcbCell& cell_;
    };

    Borrow borrow_mut() { return Borrow(*this); }

private:
    friend class RuntimeTunTcbShared;
    TcbCell() = default;
    RuntimeTunTcbShared record_;
    bool borrowed_ = false;
};

std::optional<runtime::Time> timer_wake(const TcbWeak& record, runtime::Time deadline, std::uint64_t generation);

// The engine's handle on one connection; every operation borrows the record and ends by
// rescheduling its timer.
class RuntimeTunTcpConnectionHandle {
public:
    explicit RuntimeTunTcpConnectionHandle(TcbRef record) : record_(std::move(record)) {}

    common::IoResult<void> receive_segment(TunTcpSegment segment);
    zbytes::BytesList take_read_payload(std::size_t max);
    void abort();
    bool terminal() const;

    const TcbRef& record() const noexcept { return record_; }

private:
    TcbRef record_;
};

// The initial send sequence number of a flow: SipHash-1-3 of the two endpoints under
// per-process random keys and secret, plus a clock ticking every 65,536 ns.
std::uint32_t initial_sequence_number(const SocketId& id);
// The keyed-hash part of it, without the clock.
std::uint32_t initial_sequence_hash(const SocketId& id);

}  // namespace net::tun::tcp
