// The sending half of the endpoint: new data in batches, retransmission, zero-window probes,
// the FIN of a graceful close, and the one timer of a connection.

#include <algorithm>
#include <array>
#include <cstring>

#include "common/log.hpp"
#include "net/tun/tcb.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "log_targets.hpp"

namespace net::tun::tcp {

namespace {

// Turns the connection's two byte queues, unsent and unacked, into packets on the TUN writer. The
// send path settles what is owed first (a requested fast retransmit, data held back by a full
// window), then sends new bytes and finally lets a pending close emit its FIN. Bytes move from
// unsent to unacked once written, and snd_nxt advances with them. The marks for probing,
// retransmission and closing record when each wait began; the earliest resulting deadline is what
// the timer task sleeps to, and on waking it re-enters the same sending code.
constexpr std::size_t kInlineBatch = 256;
constexpr std::uint8_t kMaxBackoffShift = 5;  // 200 ms << 5 = 6.4 s

constexpr std::array<std::uint8_t, 8> kSynAckOptions = {0x02, 0x04, 0x05, 0x28, 0x03, 0x03, kWindowScale, 0x00};

// Copies out.size() bytes of `list` starting `offset` bytes from its front.
void copy_out(const zbytes::BytesList& list, std::size_t offset, std::span<std::uint8_t> out) {
    // With chunks of 10 and 20 bytes, offset 15 and 8 bytes wanted, the first chunk is skipped,
    // the offset becomes 5, and the copy comes from the second chunk. If the list ends early the
    // rest of `out` stays untouched, so callers ask only for bytes the list holds.
    std::size_t at = 0;
    for (const zbytes::Bytes& chunk : list.chunks()) {
        const auto s = chunk.as_slice();
        if (offset >= s.size()) {
            offset -= s.size();
            continue;
        }
        const std::size_t n = std::min(s.size() - offset, out.size() - at);
        std::memcpy(out.data() + at, s.data() + offset, n);
        at += n;
        offset = 0;
        if (at == out.size()) {
            return;
        }
    }
}

runtime::Duration retransmit_timeout(std::uint8_t backoff) {
    // The wait doubles with each step: a backoff of 3 gives eight probe intervals, unless the
    // overall maximum is lower. The shift is capped here as well, so a larger counter cannot
    // overflow it.
    return std::min<runtime::Duration>(kProbeInterval * (1 << std::min(backoff, kMaxBackoffShift)),
                                       kMaxRetransmitTimeout);
}

runtime::Time plus(runtime::Time t, runtime::Duration d) {
    // A sum that cannot be represented becomes the far future, so it never wraps into a deadline
    // that is already due.
    return t.add_duration(d).value_or(runtime::Time{UINT64_MAX, 999'999'999});
}

// Runs each armed timer as its own task. The task holds only a weak reference while it sleeps, so
// a waiting timer does not keep a finished connection alive.
class RuntimeDriver final : public TcbTimerDriver {
public:
    runtime::Time now() override { return runtime::now(); }
    bool arm(TcbWeak record, runtime::Time deadline, std::uint64_t generation) override {
        // False means the task could not be started, and no wake-up will follow for this
        // generation.
        return runtime::try_spawn(run(std::move(record), deadline, generation)).has_value();
    }

private:
    static runtime::Task<void> run(TcbWeak record, runtime::Time deadline, std::uint64_t generation) {
        for (;;) {
            co_await runtime::sleep(deadline.duration_since_time(runtime::now()));
            // A returned time means the deadline moved later, and this same task sleeps again;
            // nothing returned means it is stale, has no work, or has handed over to a newly armed
            // task.
            auto next = timer_wake(record, deadline, generation);
            if (!next) {
                co_return;
            }
            deadline = *next;
        }
    }
};

}  // namespace

TcbTimerDriver& runtime_timer_driver() {
    static RuntimeDriver driver;
    return driver;
}

// --- Packets ---------------------------------------------------------------------------

packet::TcpHeaderFields RuntimeTunTcbShared::header(std::uint32_t seq, TcpFlags flags) const {
    // Acknowledgment and window are read at the moment of the call, so even a retransmitted
    // segment carries the current receive state. Values not yet known go out as 0.
    packet::TcpHeaderFields f;
    f.seq = seq;
    f.ack = tcb.rcv_nxt.value_or(0);
    f.source_port = tcb.source_port.value_or(0);
    f.destination_port = tcb.destination_port.value_or(0);
    f.window = tcb.rcv_wnd_field;
    f.flags = flags;
    return f;
}

common::IoResult<void> RuntimeTunTcbShared::write_alone(std::span<const std::uint8_t> packet) {
    for (;;) {
        auto r = writer->write(packet);
        if (r) {
            return {};
        }
        // An interrupted write is simply repeated; other errors go to the caller.
        if (r.error().kind() != common::IoErrorKind::Interrupted) {
            return std::unexpected(std::move(r.error()));
        }
    }
}

void RuntimeTunTcbShared::send_control(std::uint32_t seq, TcpFlags flags) {
    std::array<std::uint8_t, packet::kControlPacketBufferLen> buf;
    const std::size_t len = packet::build_control_packet(buf, id_, header(seq, flags), prefix);
    (void)write_alone(std::span<const std::uint8_t>(buf.data(), len));
    // Recorded whatever the write returned, since the result is discarded.
    tcb.last_ack_sent = tcb.rcv_nxt.value_or(0);
}

void RuntimeTunTcbShared::send_ack() { send_control(tcb.snd_nxt, TcpFlags{.ack = true}); }

void RuntimeTunTcbShared::send_syn_ack() {
    packet::TcpHeaderFields f = header(tcb.iss, TcpFlags{.syn = true, .ack = true});
    const std::uint64_t window = std::uint64_t{tcb.rcv_wnd_field} * 256 + tcb.rcv_adv - tcb.rcv_nxt.value_or(0);
    // The window in a SYN segment is not scaled, so the full byte count goes in here, clamped to
    // what 16 bits can hold.
    f.window = static_cast<std::uint16_t>(std::min<std::uint64_t>(window, 65535));
    std::copy(kSynAckOptions.begin(), kSynAckOptions.end(), f.options.begin());
    f.options_len = kSynAckOptions.size();
    std::array<std::uint8_t, packet::kControlPacketBufferLen> buf;
    const std::size_t len = packet::build_control_packet(buf, id_, f, prefix);
    (void)write_alone(std::span<const std::uint8_t>(buf.data(), len));
}

void RuntimeTunTcbShared::send_fin() {
    send_control(tcb.snd_nxt, TcpFlags{.fin = true, .ack = true});
    // The FIN takes one sequence number but is not stored in unacked. It therefore shows up later
    // as a gap of 1 between snd_nxt and snd_ack with unacked empty.
    tcb.snd_nxt += 1;
    note_sent(now());
}

void RuntimeTunTcbShared::note_sent(runtime::Time at) {
    // A mark already running is kept, so later segments do not postpone the timeout of the oldest
    // one.
    if (!tcb.rto_mark) {
        tcb.rto_mark = at;
    }
}

// --- Sending ---------------------------------------------------------------------------

common::IoResult<void> RuntimeTunTcbShared::send_path_impl(bool from_timer) {
    RuntimeTunTcb& t = tcb;
    if (t.fast_retransmit_due) {
        // Cleared before the attempt, so one request yields one resend even when the write fails.
        t.fast_retransmit_due = false;
        if (!t.unacked.is_empty()) {
            if (auto r = retransmit(std::min(t.unacked.len(), kSegmentSize)); !r) {
                return r;
            }
            t.rto_mark = now();
        }
    }
    // A probe mark means sending had stalled on the window.
    if (scaled_send_window() > in_flight() && t.probe_mark && !t.unacked.is_empty()) {
        // The window has reopened: what was waiting unacknowledged goes first.
        if (auto r = retransmit(static_cast<std::size_t>(std::min<std::uint64_t>(t.unacked.len(), scaled_send_window())));
            !r) {
            return r;
        }
    }
    if (scaled_send_window() > in_flight()) {
        // Leaving probe mode also lets compute_deadline consider the retransmission timeout again.
        t.probe_mark.reset();
        if (auto r = send_new_data(); !r) {
            return r;
        }
    } else if (!t.unacked.is_empty() || !t.unsent.is_empty()) {
        // This is zero when the window is closed or when nothing is unacknowledged; those cases
        // are probed with a single byte instead of resent.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(t.unacked.len(), scaled_send_window()));
        const runtime::Time at = now();
        if (n > 0) {
            // Resending a full window on every acknowledgment would answer each duplicate
            // with more duplicates: the window is resent only when the timer runs.
            if (from_timer) {
                if (auto r = retransmit(n); !r) {
                    return r;
                }
                t.probe_mark = at;
            } else if (!t.probe_mark) {
                t.probe_mark = at;
            }
        } else if (!t.probe_mark) {
            // The first pass only starts the interval; a probe goes out once a full interval has
            // elapsed.
            t.probe_mark = at;
        } else if (at.duration_since_time(*t.probe_mark) >= kProbeInterval) {
            t.probe_mark = at;
            send_probe();
        }
    }
    // With both queues empty there is nothing to probe for, and a leftover mark would keep the
    // timer firing.
    if (t.unacked.is_empty() && t.unsent.is_empty()) {
        t.probe_mark.reset();
    }
    // Runs last because the FIN must follow all data. A write error above returns before reaching
    // it.
    closing_step();
    return {};
}

std::size_t RuntimeTunTcbShared::sendable() const noexcept {
    const RuntimeTunTcb& t = tcb;
    const std::uint64_t window = scaled_send_window();
    // The comparison also protects the subtraction below from wrapping. With a window of 10,000,
    // 8,000 in flight and 5,000 unsent, 2,000 bytes may go.
    if (window <= in_flight() || (t.state != TcpState::Established && t.state != TcpState::CloseWait)) {
        return 0;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(t.unsent.len(), window - in_flight()));
}

common::IoResult<void> RuntimeTunTcbShared::send_new_data() {
    if (writer->mode() == TunDeviceMode::Offload) {
        return send_super_packets();
    }
    RuntimeTunTcb& t = tcb;
    while (const std::size_t n = sendable()) {
        const bool drains = n == t.unsent.len();
        batch_.clear();
        std::size_t remaining = n;
        std::uint32_t seq = t.snd_nxt;
        std::size_t header_len = 0;
        while (remaining > 0) {
            const std::size_t front = (*t.unsent.front())->len();
            // A segment never crosses a chunk boundary: chunks of 100 and 50 bytes make two
            // segments even if one could hold both.
            const std::size_t len = std::min({front, kSegmentSize, remaining});
            const bool last = len == remaining;
            // Only the segment that empties the unsent queue carries PSH.
            const auto fields = header(seq, TcpFlags{.psh = drains && last, .ack = true});
            header_len = packet::data_header_len(fields, prefix);
            batch_.push_back(packet::build_data_segment(id_, fields, t.unsent, len, prefix));
            seq += static_cast<std::uint32_t>(len);
            remaining -= len;
        }

        common::IoResult<std::size_t> written;
        // Up to this many packets, the list of spans lives in the frame and needs no allocation.
        if (batch_.size() <= kInlineBatch) {
            std::array<std::span<const std::uint8_t>, kInlineBatch> spans;
            for (std::size_t i = 0; i < batch_.size(); ++i) {
                spans[i] = batch_[i].as_slice();
            }
            written = writer->write_vectored(std::span(spans.data(), batch_.size()));
        } else {
            std::vector<std::span<const std::uint8_t>> spans;
            spans.reserve(batch_.size());
            for (const auto& p : batch_) {
                spans.push_back(p.as_slice());
            }
            written = writer->write_vectored(spans);
        }
        // Both outcomes need bare payload: it goes back to unsent on failure and on to unacked on
        // success. One header length serves the whole batch because the segments differ only in
        // sequence number, PSH and payload.
        for (auto& p : batch_) {
            p.pop_front(header_len);
        }
        if (!written) {
            // Each prepend goes to the front, so walking backwards restores the original byte
            // order. snd_nxt has not moved yet and still matches the front of unsent.
            for (auto it = batch_.rbegin(); it != batch_.rend(); ++it) {
                t.unsent.prepend(std::move(*it));
            }
            batch_.clear();
            return std::unexpected(std::move(written.error()));
        }
        t.snd_nxt += static_cast<std::uint32_t>(n);
        t.last_ack_sent = t.rcv_nxt.value_or(0);
        for (auto& p : batch_) {
            t.unacked.push(std::move(p));
        }
        batch_.clear();
        note_sent(now());
    }
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::send_super_packets() {
    RuntimeTunTcb& t = tcb;
    while (std::size_t n = sendable()) {
        n = std::min(n, packet::kMaxSuperPacketPayload);
        std::array<std::span<const std::uint8_t>, kMaxSuperPacketPieces> pieces;
        std::size_t count = 0;
        std::size_t len = 0;
        for (const zbytes::Bytes& chunk : t.unsent.chunks()) {
            // Running out of piece slots can leave len below n; the outer loop then sends the rest
            // in another packet.
            if (len == n || count == pieces.size()) {
                break;
            }
            pieces[count] = chunk.as_slice().first(std::min(chunk.len(), n - len));
            len += pieces[count++].size();
        }
        const bool drains = len == t.unsent.len();
        const auto headers = packet::super_packet_headers(id_, header(t.snd_nxt, TcpFlags{.psh = drains, .ack = true}), len);
        // The pieces point into unsent, which is untouched until the write succeeds, so a failure
        // needs no rollback.
        if (auto r = writer->write_super_packet(headers, std::span(pieces.data(), count), kSegmentSize); !r) {
            return r;
        }
        t.snd_nxt += static_cast<std::uint32_t>(len);
        t.last_ack_sent = t.rcv_nxt.value_or(0);
        // The bytes sent move on to wait for their acknowledgment; a chunk the packet ended
        // inside leaves a copy of its front.
        while (len > 0) {
            // With two chunks of 1,000 bytes and 1,500 sent, the first moves over whole; 500 bytes
            // of the second are copied to unacked and its other 500 stay unsent.
            const std::size_t front = (*t.unsent.front())->len();
            if (front <= len) {
                t.unacked.push(*t.unsent.pop_front_chunk());
                len -= front;
                continue;
            }
            zbytes::Bytes sent = zbytes::Bytes::with_size(len);
            copy_out(t.unsent, 0, sent.as_mut_slice());
            t.unsent.pop_front(len);
            t.unacked.push(std::move(sent));
            len = 0;
        }
        note_sent(now());
    }
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::retransmit(std::size_t n) {
    RuntimeTunTcb& t = tcb;
    // Offsets count from snd_ack, which is the sequence number of the first byte in unacked.
    // Callers keep n within the length of unacked; neither that queue nor snd_nxt changes here.
    for (std::size_t off = 0; off < n; off += kSegmentSize) {
        const std::size_t len = std::min(kSegmentSize, n - off);
        const auto fields = header(t.snd_ack + static_cast<std::uint32_t>(off), TcpFlags{.ack = true});
        // The payload is copied so the original stays queued until acknowledged, and the headroom
        // leaves space for the header in front of it.
        zbytes::Bytes chunk = zbytes::Bytes::with_headroom(len, packet::data_header_len(fields, prefix));
        copy_out(t.unacked, off, chunk.as_mut_slice());
        zbytes::BytesList one(std::move(chunk));
        zbytes::Bytes pkt = packet::build_data_segment(id_, fields, one, len, prefix);
        if (auto r = write_alone(pkt.as_slice()); !r) {
            return r;
        }
        t.retransmitted_bytes += len;
    }
    t.last_ack_sent = t.rcv_nxt.value_or(0);
    return {};
}

void RuntimeTunTcbShared::send_probe() {
    RuntimeTunTcb& t = tcb;
    std::uint8_t byte = 0;
    std::uint32_t seq = 0;
    // Needs at least one byte in either queue. An unacknowledged byte is preferred, since
    // resending it uses no new sequence number.
    if (!t.unacked.is_empty()) {
        copy_out(t.unacked, 0, std::span(&byte, 1));
        seq = t.snd_ack;
    } else {
        copy_out(t.unsent, 0, std::span(&byte, 1));
        seq = t.snd_nxt;
        // A fresh byte becomes ordinary data in flight: it moves to unacked and advances snd_nxt,
        // so its acknowledgment is handled like any other.
        t.unsent.pop_front(1);
        zbytes::Bytes moved = zbytes::Bytes::with_size(1);
        moved.as_mut_slice()[0] = byte;
        t.unacked.push(std::move(moved));
        t.snd_nxt += 1;
        note_sent(now());
    }
    const auto fields = header(seq, TcpFlags{.ack = true});
    zbytes::Bytes chunk = zbytes::Bytes::with_headroom(1, packet::data_header_len(fields, prefix));
    chunk.as_mut_slice()[0] = byte;
    zbytes::BytesList one(std::move(chunk));
    zbytes::Bytes pkt = packet::build_data_segment(id_, fields, one, 1, prefix);
    (void)write_alone(pkt.as_slice());
    t.last_ack_sent = t.rcv_nxt.value_or(0);
}

void RuntimeTunTcbShared::closing_step() {
    RuntimeTunTcb& t = tcb;
    // The FIN waits until all queued data has been sent at least once; later passes through the
    // send path try again.
    if (!t.close_requested || !t.unsent.is_empty()) {
        return;
    }
    if (t.state == TcpState::Established || t.state == TcpState::CloseWait) {
        send_fin();
        // Leaving these two states is what keeps a second call from sending another new FIN.
        t.state = t.state == TcpState::Established ? TcpState::FinWait1 : TcpState::LastAck;
        t.close_mark = now();
    } else if (is_closing_state(t.state)) {
        // Each call while closing restarts the closing timeout.
        t.close_mark = now();
    } else {
        t.close_mark.reset();
    }
}

void RuntimeTunTcbShared::request_close() {
    tcb.close_requested = true;
    // Tried at once because an idle connection may have no further send to trigger it.
    closing_step();
}

// --- Timer -----------------------------------------------------------------------------

std::optional<runtime::Time> RuntimeTunTcbShared::compute_deadline() const {
    const RuntimeTunTcb& t = tcb;
    std::optional<runtime::Time> d;
    auto consider = [&d](runtime::Time at) {
        if (!d || at < *d) {
            d = at;
        }
    };
    if (t.probe_mark) {
        consider(plus(*t.probe_mark, kProbeInterval));
    }
    if (t.close_mark) {
        consider(plus(*t.close_mark, kClosingTimeout));
    }
    // Probing replaces the retransmission timeout while the window is full, and equal sequence
    // numbers mean nothing is outstanding.
    if (t.rto_mark && !t.probe_mark && !t.aborted && t.snd_nxt != t.snd_ack) {
        consider(plus(*t.rto_mark, retransmit_timeout(t.rto_backoff)));
    }
    return d;
}

void RuntimeTunTcbShared::reschedule_timer() {
    const auto d = compute_deadline();
    if (d == tcb.timer_deadline || !d) {
        // No deadline: the armed task, if any, wakes and finds nothing to do.
        return;
    }
    if (tcb.timer_deadline && *tcb.timer_deadline <= *d) {
        // The armed task wakes first and sleeps on to the later deadline.
        return;
    }
    tcb.timer_deadline = d;
    // The new number retires any task armed earlier: if one sleeps until second 5 and the deadline
    // moves to second 3, the old task finds a different generation and ends.
    ++timer_generation;
    // Without a timer the connection could neither retransmit nor time out, so a refusal ends it.
    if (!driver_->arm(self_, *d, timer_generation)) {
        LOG_ERROR(kLogTarget, "tun tcb timer refused for {}: task table full; connection reset", id_);
        tcb.timer_deadline.reset();
        abort();
        notify_drain();
        drop_signals_if_finished();
    }
}

void RuntimeTunTcbShared::on_timer_expiry(runtime::Time at) {
    RuntimeTunTcb& t = tcb;
    // One cause is handled per expiry; another that is also due is picked up when timer_wake
    // reschedules.
    if (t.probe_mark && at.duration_since_time(*t.probe_mark) >= kProbeInterval) {
        (void)send_path_impl(true);
        notify_drain();
        return;
    }
    // The same conditions as in compute_deadline must hold here, or the timer would wake for a
    // deadline that nothing acts on.
    if (t.rto_mark && !t.probe_mark && !t.aborted && t.snd_nxt != t.snd_ack &&
        at.duration_since_time(*t.rto_mark) >= retransmit_timeout(t.rto_backoff)) {
        retransmit_on_timeout();
        notify_drain();
        return;
    }
    if (t.close_mark && at.duration_since_time(*t.close_mark) >= kClosingTimeout) {
        abort();
    }
    notify_drain();
    drop_signals_if_finished();
}

// The oldest unacknowledged sequence number was not acknowledged in time: send it again.
void RuntimeTunTcbShared::retransmit_on_timeout() {
    RuntimeTunTcb& t = tcb;
    // Raised before the next deadline is computed: the first timeout takes it from 0 to 1, so the
    // following wait is twice as long, until the cap.
    t.rto_backoff = static_cast<std::uint8_t>(std::min<int>(t.rto_backoff + 1, kMaxBackoffShift));
    // Restarting the mark measures the next wait from this resend; the old mark could leave the
    // timer due again immediately.
    t.rto_mark = now();
    if (t.state == TcpState::SynReceived) {
        send_syn_ack();
    } else if (!t.unacked.is_empty()) {
        (void)retransmit(std::min(t.unacked.len(), kSegmentSize));
    } else if (t.close_requested && t.snd_nxt - t.snd_ack == 1 && is_closing_state(t.state)) {
        send_control(t.snd_nxt - 1, TcpFlags{.fin = true, .ack = true});
    }
}

std::optional<runtime::Time> timer_wake(const TcbWeak& record, runtime::Time deadline, std::uint64_t generation) {
    // The strong reference lasts for this call only, and the borrow declared after it is released
    // first.
    const TcbRef cell = record.lock();
    if (!cell) {
        return std::nullopt;
    }
    auto r = cell->borrow_mut();
    RuntimeTunTcb& t = r->tcb;
    // A task is current only if both its generation and its deadline match the record; otherwise a
    // newer arming owns the timer.
    if (generation != r->timer_generation || t.timer_deadline != deadline) {
        return std::nullopt;
    }
    const runtime::Time at = r->now();
    const auto d = r->compute_deadline();
    if (!d) {
        t.timer_deadline.reset();
        return std::nullopt;
    }
    if (at < *d) {
        // Stored so the comparison above still matches when this task wakes again.
        t.timer_deadline = d;
        return d;
    }
    // Cleared before acting, because reschedule_timer would otherwise take this ending task for
    // one still armed and start no successor.
    t.timer_deadline.reset();
    r->on_timer_expiry(at);
    r->reschedule_timer();
    return std::nullopt;
}

}  // namespace net::tun::tcp
