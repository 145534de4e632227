/*
 * Runs the receiving side of a TCP connection on parsed segments: acknowledgments free sent data,
 * in-order payload goes to the reader, and segments after a gap are stored until it fills. The
 * handle borrows the shared record for each call. receive_segment takes the acknowledgment, sorts
 * the segment by sequence number and passes in-order ones through state_machine, which updates the
 * tcb. Many steps only set marks and pending flags there, so a call ends by flushing them or
 * rescheduling the timer.
 */
#include "net/tun/tcb.hpp"

#include <algorithm>
#include <cstring>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "log_targets.hpp"

namespace net::tun::tcp {

namespace {

// The shift of the last window-scale option; malformed and other options are skipped.
std::uint8_t window_scale_of(const TunTcpSegment& segment) {
    // Unlike the packet parser, a bad option only ends the scan: what was found so far is kept,
    // and the result is 0, no scaling, if nothing was found. The shift is capped in
    // scaled_send_window, not here.
    std::uint8_t shift = 0;
    std::size_t i = 0;
    const std::size_t n = std::min<std::size_t>(segment.options_len, kMaxTcpOptionsLen);
    while (i < n) {
        const std::uint8_t kind = segment.options[i];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            break;
        }
        const std::size_t len = segment.options[i + 1];
        if (len < 2 || i + len > n) {
            break;
        }
        if (kind == 3 && len == 3) {
            shift = segment.options[i + 2];
        }
        i += len;
    }
    return shift;
}

}  // namespace

std::string_view tcp_state_name(TcpState state) noexcept {
    switch (state) {
        case TcpState::Closed: return "Closed";
        case TcpState::Listen: return "Listen";
        case TcpState::SynReceived: return "SynReceived";
        case TcpState::Established: return "Established";
        case TcpState::FinWait1: return "FinWait1";
        case TcpState::FinWait2: return "FinWait2";
        case TcpState::CloseWait: return "CloseWait";
        case TcpState::LastAck: return "LastAck";
        case TcpState::Closing: return "Closing";
    }
    return "Closed";
}

common::IoResult<void> SenderReceiveSink::push_payload(zbytes::Bytes payload) {
    // The payload is queued before the signal, so a reader woken by it finds the bytes. Without a
    // signal the bytes just wait in the queue; if the channel is closed, the call fails although
    // the payload is already queued.
    queue_.push(std::move(payload));
    if (!signal_) {
        return {};
    }
    auto sent = signal_->try_send(Signal{});
    if (!sent && sent.error().error == runtime::ChannelError::Full) {
        sent = signal_->send_blocking(Signal{});
    }
    if (!sent) {
        return common::io_fail(common::IoErrorKind::BrokenPipe,
                               fmt::format("tun tcp read signal queue closed unexpectedly: {}",
                                           runtime::channel_error_text(sent.error().error)));
    }
    return {};
}

TcbCell::Borrow::Borrow(TcbCell& cell) : cell_(cell) {
    // A second borrow does not wait but goes to common::fatal, so code running under a borrow must
    // not borrow the same cell again.
    if (cell.borrowed_) {
        common::fatal(kLogTarget, "tun tcb already borrowed");
    }
    cell.borrowed_ = true;
}

TcbRef RuntimeTunTcbShared::create(const SocketId& id, std::uint64_t connection_id, SignalSender read_signal,
                                   SignalSender drain_signal, std::shared_ptr<TunPacketWriter> writer, bool prefix,
                                   TcbTimerDriver* driver) {
    TcbRef cell(new TcbCell());
    RuntimeTunTcbShared& r = cell->record_;
    r.writer = std::move(writer);
    r.prefix = prefix;
    r.read_signal.emplace(std::move(read_signal));
    r.drain_signal.emplace(std::move(drain_signal));
    r.id_ = id;
    r.driver_ = driver != nullptr ? driver : &runtime_timer_driver();
    r.self_ = cell;
    RuntimeTunTcb& t = r.tcb;
    t.source = id.source;
    t.destination = id.destination;
    t.connection_id = connection_id;
    t.source_port = id.source ? std::optional(id.source->port) : std::nullopt;
    t.destination_port = id.destination ? std::optional(id.destination->port) : std::nullopt;
    t.iss = initial_sequence_number(id);
    t.state = TcpState::Listen;
    return cell;
}

std::uint64_t RuntimeTunTcbShared::scaled_send_window() const noexcept {
    // RFC 7323 caps the shift at 14; a larger one must not become an undefined shift here.
    return std::uint64_t{tcb.snd_wnd} << std::min<std::uint8_t>(tcb.snd_wscale, 14);
}

// --- Receiving -------------------------------------------------------------------------

common::IoResult<void> RuntimeTunTcbShared::receive_segment(TunTcpSegment segment) {
    RuntimeTunTcb& t = tcb;
    const std::size_t unacked_before = t.unacked.len();
    const std::size_t unsent_before = t.unsent.len();
    common::IoResult<void> result;

    if (segment.flags.rst) {
        reset_record();
    } else {
        // The acknowledgment is used before the sequence number is judged, so duplicate and
        // out-of-order segments also free sent data. In Listen nothing has been sent yet.
        if (t.state != TcpState::Listen && !advance_snd_ack(segment.ack)) {
            note_duplicate_ack(segment);
        }
        const std::uint32_t rcv_nxt = t.rcv_nxt.value_or(0);
        const std::uint32_t right_edge = t.rcv_edge;
        // Before the SYN there is no `rcv_nxt`, so the segment goes to state_machine whatever its
        // number, and Listen passes over anything but a SYN.
        if (!t.rcv_nxt || segment.seq == rcv_nxt) {
            result = receive_in_order(std::move(segment));
        } else if (seq_lt(segment.seq, rcv_nxt)) {
            LOG_ERROR(kLogTarget, "duplicate segment seq {} rcv_nxt {} ack {} wnd {} snd_ack {} snd_nxt {} state {}",
                      segment.seq, rcv_nxt, segment.ack, segment.window, t.snd_ack, t.snd_nxt,
                      tcp_state_name(t.state));
            send_ack();
            set_close_mark();
        } else if (seq_lt(segment.seq, right_edge)) {
            LOG_ERROR(kLogTarget, "out of order segment {}", segment.seq);
            const std::uint32_t key = segment.seq;
            // A segment stored earlier under the same sequence number is replaced, so its bytes
            // leave the count first; otherwise they would shrink the receive window for good.
            auto [it, inserted] = t.out_of_order.try_emplace(key);
            if (!inserted) {
                t.out_of_order_bytes -= it->second.payload.len();
            }
            t.out_of_order_bytes += segment.payload.len();
            it->second = std::move(segment);
            recompute_receive_window();
            send_ack();
            set_close_mark();
        } else {
            LOG_ERROR(kLogTarget, "connection id {} invalid segment seq {} rcv_nxt {} extra info {} state {}",
                      t.connection_id, segment.seq, rcv_nxt, segment.seq < rcv_nxt ? "duplicate" : "out of order",
                      tcp_state_name(t.state));
            send_ack();
            set_close_mark();
        }
    }

    // Tail, on every path.
    if (t.unacked.len() + t.unsent.len() < unacked_before + unsent_before || t.unsent.len() < unsent_before) {
        // The first test sees bytes that were acknowledged or cleared; the second sees bytes that
        // left `unsent` while the total stayed the same.
        notify_drain();
    }
    if (t.read_closed) {
        read_signal.reset();
    }
    drop_signals_if_finished();
    reschedule_timer();
    return result;
}

common::IoResult<void> RuntimeTunTcbShared::receive_in_order(TunTcpSegment segment) {
    RuntimeTunTcb& t = tcb;
    // Taken before state_machine moves `rcv_nxt`; drain_out_of_order needs the old value as the
    // lower bound of its search.
    const std::uint32_t start = t.rcv_nxt.value_or(segment.seq);
    if (auto r = state_machine(std::move(segment)); !r) {
        return r;
    }
    if (t.aborted) {
        return {};
    }
    if (auto r = drain_out_of_order(start); !r) {
        return r;
    }
    if (t.aborted) {
        return {};
    }
    flush_pending_ack();
    if (auto r = send_path_impl(false); !r) {
        return r;
    }
    set_close_mark();
    return {};
}

// Entries are keyed by sequence number and were all after `from` (the `rcv_nxt` before the
// in-order segment) when they were stored. Those that `rcv_nxt` has reached are taken in
// sequence order: the one at `rcv_nxt` whole, an overlapping one trimmed to its new bytes,
// one wholly below `rcv_nxt` dropped, so that nothing stale keeps counting against the
// receive buffer.
common::IoResult<void> RuntimeTunTcbShared::drain_out_of_order(std::uint32_t from) {
    RuntimeTunTcb& t = tcb;
    auto& map = t.out_of_order;
    // While `rcv_nxt` still equals `from`, no stored segment can have become due. Each pass erases
    // one entry, so the loop ends.
    while (!map.empty() && t.rcv_nxt && *t.rcv_nxt != from) {
        const std::uint32_t hi = *t.rcv_nxt;
        // The first key of (from, hi] in sequence order; the range may wrap past 2^32.
        auto it = map.upper_bound(from);
        // Without a wrap, a key above `hi` still lies behind a gap. With `from` 0xffffff00 and
        // `hi` 0x100, the keys above `from` come first, then those from 0 to 0x100, which start at
        // map.begin().
        if (from < hi) {
            if (it != map.end() && it->first > hi) {
                it = map.end();
            }
        } else if (it == map.end()) {
            it = map.begin();
            if (it->first > hi) {
                it = map.end();
            }
        }
        if (it == map.end()) {
            break;
        }
        TunTcpSegment seg = std::move(it->second);
        map.erase(it);
        t.out_of_order_bytes -= seg.payload.len();
        if (seg.seq != hi) {
            // For `hi` 300, a stored segment at 200 with 200 bytes ends at 400, loses its first
            // 100 bytes and goes on as sequence 300. One with 100 bytes ends at 300 and is
            // dropped, but with a FIN it ends at 301 and is kept with an empty payload, so the FIN
            // still counts.
            const std::uint32_t end = seg.seq + static_cast<std::uint32_t>(seg.payload.len()) + (seg.flags.fin ? 1 : 0);
            if (seq_le(end, hi)) {
                continue;
            }
            seg.payload.pop_front(std::min<std::size_t>(hi - seg.seq, seg.payload.len()));
            seg.seq = hi;
        }
        if (auto r = state_machine(std::move(seg)); !r) {
            return r;
        }
        if (t.aborted) {
            return {};
        }
    }
    recompute_receive_window();
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::state_machine(TunTcpSegment segment) {
    RuntimeTunTcb& t = tcb;
    // A retransmitted first SYN lies below `rcv_nxt`, so receive_segment answers it as a
    // duplicate. A SYN that gets here has a new sequence number and ends the connection.
    if (segment.flags.syn && t.state != TcpState::Listen) {
        LOG_ERROR(kLogTarget, "invalid syn state {}", tcp_state_name(t.state));
        abort();
        return {};
    }
    switch (t.state) {
        case TcpState::Closed:
            LOG_ERROR(kLogTarget, "invalid state closed {}", tcp_state_name(t.state));
            return {};
        case TcpState::Listen: {
            if (!segment.flags.syn) {
                return {};
            }
            // Our SYN is the oldest unacknowledged sequence number.
            t.snd_ack = t.iss;
            t.snd_wnd = segment.window;
            t.rcv_nxt = segment.seq + 1;
            recompute_receive_window();
            t.state = TcpState::SynReceived;
            t.snd_nxt = t.iss;
            t.snd_wscale = window_scale_of(segment);
            // `snd_nxt` still holds the initial number during this call and moves on by one
            // afterwards, because our SYN takes a sequence number too.
            send_syn_ack();
            t.last_ack_sent = *t.rcv_nxt;
            t.snd_nxt += 1;
            note_sent(now());
            update_probe_mark();
            return {};
        }
        case TcpState::SynReceived:
            // Only an ACK of exactly our SYN completes the handshake. The same segment may already
            // carry data or a FIN, so it goes through the full receive step.
            if (segment.flags.ack && segment.ack == t.snd_nxt) {
                t.state = TcpState::Established;
                return process_acknowledging(segment);
            }
            LOG_ERROR(kLogTarget, "invalid ack number {}", segment.ack);
            return {};
        case TcpState::Established:
            return process_acknowledging(segment);
        case TcpState::FinWait1:
        case TcpState::FinWait2: {
            const bool fin = segment.flags.fin;
            if (auto r = receive_step(segment); !r) {
                return r;
            }
            if (t.state == TcpState::FinWait1) {
                if (fin) {
                    // A FIN that also acknowledges ours ends the connection as in FinWait2.
                    t.state = t.all_acked ? TcpState::Closed : TcpState::Closing;
                    t.ack_pending = true;
                } else if (t.all_acked) {
                    t.state = TcpState::FinWait2;
                }
            } else if (fin) {
                t.state = TcpState::Closed;
                t.ack_pending = true;
            }
            return {};
        }
        case TcpState::CloseWait:
            // Payload is no longer taken in this state. Our own FIN waits until the local side has
            // asked to close and everything sent is acknowledged.
            take_ack_and_window(segment);
            update_all_acked();
            if (t.all_acked && t.close_requested) {
                send_fin();
                t.state = TcpState::LastAck;
            }
            return {};
        case TcpState::Closing:
            if (segment.flags.fin) {
                // Our ACK of the peer's FIN was lost: acknowledge it again.
                t.ack_pending = true;
                // The number to acknowledge may not have changed, and without `force_ack`
                // flush_pending_ack would then skip the ACK.
                t.force_ack = true;
            }
            [[fallthrough]];
        case TcpState::LastAck:
            take_ack_and_window(segment);
            update_all_acked();
            if (t.all_acked) {
                t.state = TcpState::Closed;
            }
            return {};
    }
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::receive_step(TunTcpSegment& segment) {
    RuntimeTunTcb& t = tcb;
    if (segment.flags.fin) {
        // The FIN's own number follows the payload: a segment at 1000 with 500 bytes puts it at
        // 1500, and `rcv_nxt` reaches 1501 once it has been taken. `read_closed` waits for that.
        t.fin_seq = segment.seq + static_cast<std::uint32_t>(segment.payload.len());
    }
    take_ack_and_window(segment);
    if (auto r = deliver_payload(segment); !r) {
        return r;
    }
    if (t.fin_seq && t.rcv_nxt == *t.fin_seq + 1) {
        t.read_closed = true;
    }
    update_all_acked();
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::process_acknowledging(TunTcpSegment& segment) {
    RuntimeTunTcb& t = tcb;
    const bool fin = segment.flags.fin;
    if (auto r = receive_step(segment); !r) {
        return r;
    }
    // Our FIN goes out only after a close request, with all sent data acknowledged. If this
    // segment also carries the peer's FIN, the state set here turns into Closing below instead of
    // CloseWait.
    if (t.all_acked && t.close_requested) {
        send_fin();
        t.state = TcpState::FinWait1;
    }
    if (t.read_closed && t.rcv_nxt != t.last_ack_sent) {
        send_ack();
    }
    if (fin) {
        t.state = t.state == TcpState::FinWait1 ? TcpState::Closing : TcpState::CloseWait;
    }
    return {};
}

common::IoResult<void> RuntimeTunTcbShared::deliver_payload(TunTcpSegment& segment) {
    RuntimeTunTcb& t = tcb;
    std::uint32_t rcv_nxt = t.rcv_nxt.value_or(0);
    if (!segment.payload.is_empty()) {
        // With no window left the payload is not taken, but the forced ACK repeats the current
        // position to the peer. The test uses `rcv_edge`, not the latest window, so data sent
        // under an earlier, larger window still gets in.
        if (seq_le(t.rcv_edge, rcv_nxt)) {
            t.ack_pending = true;
            t.force_ack = true;
            return {};
        }
        rcv_nxt += static_cast<std::uint32_t>(segment.payload.len());
        t.rcv_nxt = rcv_nxt;
        SenderReceiveSink sink(read_queue, read_signal);
        if (auto r = sink.push_payload(std::move(segment.payload)); !r) {
            return r;
        }
    }
    if (t.fin_seq && rcv_nxt == *t.fin_seq) {
        t.rcv_nxt = rcv_nxt + 1;
    }
    recompute_receive_window();
    t.ack_pending = true;
    return {};
}

bool RuntimeTunTcbShared::advance_snd_ack(std::uint32_t ack) {
    RuntimeTunTcb& t = tcb;
    // Only an acknowledgment of something sent moves the left edge; `unacked` always starts
    // at `snd_ack`.
    if (!seq_lt(t.snd_ack, ack) || !seq_le(ack, t.snd_nxt)) {
        return false;
    }
    // SYN and FIN take a sequence number but no byte in `unacked`, hence the cap: 500 bytes and a
    // FIN acknowledged together move `snd_ack` by 501 but pop 500.
    const std::size_t acked = std::min<std::size_t>(ack - t.snd_ack, t.unacked.len());
    t.unacked.pop_front(acked);
    t.snd_ack = ack;
    t.rto_backoff = 0;
    t.duplicate_acks = 0;
    t.fast_retransmitted = false;
    t.rto_mark = t.snd_ack != t.snd_nxt ? std::optional(now()) : std::nullopt;
    return true;
}

void RuntimeTunTcbShared::note_duplicate_ack(const TunTcpSegment& segment) {
    RuntimeTunTcb& t = tcb;
    // The peer repeats its acknowledgment for each packet that arrives after a gap.
    if (segment.flags.ack && segment.ack == t.snd_ack && segment.payload.is_empty() && !segment.flags.fin &&
        !segment.flags.syn && segment.window == t.snd_wnd && !t.unacked.is_empty() && !t.fast_retransmitted) {
        ++t.duplicate_acks;
        // With nothing left to send and window to spare, too few packets may follow for the
        // threshold to be reached, so one duplicate is enough. `fast_retransmitted` then holds
        // back further ones until new data is acknowledged.
        const bool no_more_to_come = t.unsent.is_empty() && scaled_send_window() > in_flight();
        if (t.duplicate_acks == kDuplicateAckThreshold || no_more_to_come) {
            t.fast_retransmit_due = true;
            t.fast_retransmitted = true;
        }
    }
}

void RuntimeTunTcbShared::take_ack_and_window(const TunTcpSegment& segment) {
    RuntimeTunTcb& t = tcb;
    advance_snd_ack(segment.ack);
    t.snd_wnd = segment.window;
    update_probe_mark();
}

void RuntimeTunTcbShared::update_probe_mark() {
    RuntimeTunTcb& t = tcb;
    if (t.unacked.is_empty() && t.unsent.is_empty()) {
        t.probe_mark.reset();
    } else {
        note_window_full_if_needed();
    }
}

void RuntimeTunTcbShared::note_window_full_if_needed() {
    // An existing mark is kept, so the time counts from when the window was first found full. A
    // zero window counts as full even with nothing in flight.
    if (in_flight() >= scaled_send_window() && !tcb.probe_mark) {
        tcb.probe_mark = now();
    }
}

void RuntimeTunTcbShared::update_all_acked() noexcept {
    RuntimeTunTcb& t = tcb;
    // Recomputed each time: after our FIN it holds again only once the FIN is acknowledged.
    t.all_acked = t.close_requested && t.unacked.is_empty() && t.unsent.is_empty() && t.snd_ack == t.snd_nxt;
}

void RuntimeTunTcbShared::recompute_receive_window() {
    RuntimeTunTcb& t = tcb;
    const std::size_t used = read_queue.len() + t.out_of_order_bytes;
    const std::size_t free = used > kReceiveBuffer ? 0 : kReceiveBuffer - used;
    t.rcv_adv = t.rcv_nxt.value_or(0);
    // Free space is rounded down to a multiple of 256, the step in which the window is announced.
    // Less than one segment is announced as 0, so that the peer does not send tiny pieces.
    if ((free & ~std::size_t{0xff}) < kSegmentSize) {
        t.rcv_wnd_field = 0;
        t.window_closed = true;
    } else {
        // At a shift of 8, 5000 free bytes give 19, which stands for 19 * 256 = 4864. The 256
        // below and the mask above must match `kWindowScale`.
        t.rcv_wnd_field = static_cast<std::uint16_t>(free >> kWindowScale);
        t.window_closed = false;
    }
    // Data the peer was allowed to send stays acceptable when the window shrinks.
    const std::uint32_t edge = t.rcv_adv + std::uint32_t{t.rcv_wnd_field} * 256;
    if (seq_lt(t.rcv_edge, edge) || t.rcv_edge == 0) {
        t.rcv_edge = edge;
    }
}

void RuntimeTunTcbShared::flush_pending_ack() {
    RuntimeTunTcb& t = tcb;
    if (!t.ack_pending) {
        return;
    }
    if (t.force_ack || t.rcv_nxt.value_or(0) != t.last_ack_sent) {
        send_ack();
    }
    t.ack_pending = false;
    t.force_ack = false;
}

void RuntimeTunTcbShared::set_close_mark() {
    if (is_closing_state(tcb.state)) {
        tcb.close_mark = now();
    } else {
        tcb.close_mark.reset();
    }
}

void RuntimeTunTcbShared::reset_record() {
    RuntimeTunTcb& t = tcb;
    t.unacked.clear();
    t.unsent.clear();
    t.probe_mark.reset();
    t.close_mark.reset();
    t.rto_mark.reset();
    t.fast_retransmit_due = false;
    // `read_queue` is left alone, so payload received before the reset can still be fetched with
    // take_read_payload. The state is not changed either; `aborted` is what makes the receive path
    // stop.
    t.aborted = true;
}

void RuntimeTunTcbShared::abort() {
    send_control(tcb.snd_nxt, TcpFlags{.rst = true, .ack = true});
    reset_record();
}

zbytes::BytesList RuntimeTunTcbShared::take_read_payload(std::size_t max) {
    RuntimeTunTcb& t = tcb;
    zbytes::BytesList taken;
    if (read_queue.is_empty() || max == 0) {
        return taken;
    }
    if (max < read_queue.len()) {
        zbytes::Bytes chunk = zbytes::Bytes::with_size(max);
        std::size_t at = 0;
        for (const zbytes::Bytes& c : read_queue.chunks()) {
            const std::size_t n = std::min(c.len(), max - at);
            std::memcpy(chunk.as_mut_slice().data() + at, c.as_slice().data(), n);
            at += n;
            if (at == max) {
                break;
            }
        }
        read_queue.pop_front(max);
        taken.push(std::move(chunk));
    } else {
        taken = read_queue.take();
    }
    // Reading frees receive space. The ACK goes out only when the window opens or closes, so that
    // a peer stopped by a zero window learns it may go on; once a FIN has been seen, no update is
    // sent.
    if (!t.fin_seq) {
        const bool was_closed = t.window_closed;
        recompute_receive_window();
        if (t.window_closed != was_closed) {
            send_ack();
        }
    }
    return taken;
}

void RuntimeTunTcbShared::drop_signals_if_finished() {
    if (terminal()) {
        read_signal.reset();
        drain_signal.reset();
    }
}

void RuntimeTunTcbShared::notify_drain() {
    // A failed send is ignored; if the channel is full, a signal is already waiting there.
    if (drain_signal) {
        (void)drain_signal->try_send(Signal{});
    }
}

// --- Handle ----------------------------------------------------------------------------

common::IoResult<void> RuntimeTunTcpConnectionHandle::receive_segment(TunTcpSegment segment) {
    auto r = record_->borrow_mut();
    return r->receive_segment(std::move(segment));
}

zbytes::BytesList RuntimeTunTcpConnectionHandle::take_read_payload(std::size_t max) {
    auto r = record_->borrow_mut();
    zbytes::BytesList taken = r->take_read_payload(max);
    if (!taken.is_empty()) {
        r->reschedule_timer();
    }
    return taken;
}

void RuntimeTunTcpConnectionHandle::abort() {
    auto r = record_->borrow_mut();
    // The record's own abort is also called in the middle of state_machine, so it leaves out the
    // closing steps that receive_segment runs in its tail; here they have to follow explicitly.
    r->abort();
    r->drop_signals_if_finished();
    r->reschedule_timer();
}

bool RuntimeTunTcpConnectionHandle::terminal() const {
    auto r = record_->borrow_mut();
    return r->terminal();
}

}  // namespace net::tun::tcp
