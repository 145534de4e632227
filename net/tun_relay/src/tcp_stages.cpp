/*
 * Joins a TCP connection ended at the TUN device to the relay's byte pipeline: the source stage
 * hands out what the application sent, and the sink stage queues what the internet side returns.
 * Both work on the connection's shared record and sleep on its signals, one for readable data and
 * one for drained send space. A borrow of the record ends before a co_await, because other code
 * must be able to change the record while the stage sleeps.
 */
#include "net/tun_relay/tcp_stages.hpp"

#include <algorithm>
#include <cstring>

namespace net::tun::tcp {

namespace {

common::IoError drain_closed() {
    return common::IoError(common::IoErrorKind::BrokenPipe, "tun tcp send drain signal closed");
}

zbytes::Bytes copy_with_headroom(std::span<const std::uint8_t> bytes, std::size_t headroom) {
    zbytes::Bytes out = zbytes::Bytes::with_headroom(bytes.size(), headroom);
    if (!bytes.empty()) {
        std::memcpy(out.as_mut_slice().data(), bytes.data(), bytes.size());
    }
    return out;
}

}  // namespace

// A chunk is passed on without a copy only if it is local, has the headroom for the headers and
// has no unused space behind its bytes.
zbytes::Bytes with_header_room(zbytes::Bytes chunk, std::size_t headroom) {
    if (!chunk.is_remote() && chunk.headroom() >= headroom && chunk.spare_room() == 0) {
        return chunk;
    }
    return copy_with_headroom(chunk.as_slice(), headroom);
}

// Keeps a small payload from pinning a large buffer while it waits in the queue: 100 bytes with
// 4000 spare are copied, 3000 with 1000 spare are not.
zbytes::Bytes compact_chunk(zbytes::Bytes chunk) {
    if (chunk.spare_room() <= chunk.len()) {
        return chunk;
    }
    return copy_with_headroom(chunk.as_slice(), 0);
}

// Moves whole chunks and copies only the part of a chunk that is cut. For n = 1500 and two chunks
// of 1000, the first is moved, 500 bytes of the second are copied with headroom, and its other 500
// stay in the list.
zbytes::BytesList take_front(zbytes::BytesList& list, std::size_t n, std::size_t headroom) {
    zbytes::BytesList taken;
    n = std::min(n, list.len());
    while (n > 0) {
        const std::size_t front_len = (*list.front())->len();
        if (front_len <= n) {
            n -= front_len;
            taken.push(*list.pop_front_chunk());
            continue;
        }
        zbytes::Bytes head = copy_with_headroom((*list.front())->as_slice().first(n), headroom);
        list.pop_front(n);
        taken.push(std::move(head));
        n = 0;
    }
    return taken;
}

// False means there was nothing to take. The timer is set again only after a read has changed the
// record.
bool TunDeviceToInternetSourceStage::take_into(zbytes::BytesListWriter& writer) {
    auto r = record_->borrow_mut();
    zbytes::BytesList payload = r->take_read_payload(writer.remaining());
    if (payload.is_empty()) {
        return false;
    }
    writer.list().append(std::move(payload));
    r->reschedule_timer();
    return true;
}

bool TunDeviceToInternetSourceStage::aborted() { return record_->borrow_mut()->tcb.aborted; }

// Data already received is handed out before an end or an abort is reported. The result {0, true}
// comes only when the signal is closed, nothing is left and the peer did not abort.
runtime::Task<common::IoResult<runtime::PumpProgress>> TunDeviceToInternetSourceStage::pump_once(
    zbytes::BytesListWriter& writer) {
    if (take_into(writer)) {
        co_return runtime::PumpProgress{1, false};
    }
    if (!read_signal_closed_) {
        auto signal = co_await read_signal_.recv();
        if (signal) {
            co_return runtime::PumpProgress{take_into(writer) ? 1u : 0u, false};
        }
        // The endpoint dropped its sender: FIN consumed, or the connection ended.
        read_signal_closed_ = true;
        // Bytes may have arrived together with the close, so the record is looked at once more.
        if (take_into(writer)) {
            co_return runtime::PumpProgress{1, false};
        }
    }
    if (aborted()) {
        co_return common::io_fail(common::IoErrorKind::ConnectionReset, "tun tcb aborted by peer");
    }
    co_return runtime::PumpProgress{0, true};
}

// Returns the bytes taken from the list, or nullopt when there is no room and the caller must wait
// for a drain.
std::optional<common::IoResult<std::size_t>> TunInternetToDeviceSinkStage::try_queue(zbytes::BytesList& list) {
    auto r = record_->borrow_mut();
    const std::size_t queued = r->tcb.unacked.len() + r->tcb.unsent.len();
    std::size_t take = list.len();
    // An empty queue takes the whole list whatever the limit, so a write does not wait for a drain
    // when nothing is queued to drain. Otherwise, with 3000 queued and a limit of 4000, at most
    // 1000 are taken.
    if (queued != 0) {
        const std::size_t limit = r->send_limit();
        const std::size_t room = queued >= limit ? 0 : limit - queued;
        take = std::min(room, take);
    }
    if (take == 0) {
        return std::nullopt;
    }
    if (r->writer->mode() == TunDeviceMode::Offload) {
        // The headers go beside the payload: chunks are queued whole, and the limit may be
        // passed by less than one chunk rather than cut one by a copy.
        std::size_t taken = 0;
        // With room for 1000 and chunks of 1500, one whole chunk goes in and 1500 is reported.
        while (taken < take) {
            zbytes::Bytes chunk = *list.pop_front_chunk();
            taken += chunk.len();
            r->tcb.unsent.push(compact_chunk(std::move(chunk)));
        }
        take = taken;
    } else {
        const std::size_t room = header_room(r->prefix);
        zbytes::BytesList taken = take_front(list, take, room);
        while (auto chunk = taken.pop_front_chunk()) {
            r->tcb.unsent.push(with_header_room(std::move(*chunk), room));
        }
    }
    common::IoResult<void> sent;
    // With the peer's window full nothing is sent. The first such moment is marked and later
    // writes keep it, and the timer is set afterwards so that it can take the mark into account.
    if (r->in_flight() < r->scaled_send_window()) {
        sent = r->send_path();
    } else if (!r->tcb.probe_mark) {
        r->tcb.probe_mark = r->now();
    }
    r->reschedule_timer();
    // The bytes have already moved from the list to the unsent queue when this error is returned.
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return take;
}

runtime::Task<common::IoResult<std::size_t>> TunInternetToDeviceSinkStage::write(zbytes::BytesList& list,
                                                                                 runtime::SinkNode*) {
    if (list.is_empty()) {
        co_return std::size_t{0};
    }
    while (true) {
        if (auto done = try_queue(list)) {
            co_return std::move(*done);
        }
        auto signal = co_await drain_signal_.recv();
        if (!signal) {
            co_return std::unexpected(drain_closed());
        }
    }
}

bool TunInternetToDeviceSinkStage::unsent_empty() { return record_->borrow_mut()->tcb.unsent.is_empty(); }

// Waits until the unsent queue is empty. Bytes sent but not yet acknowledged do not hold it up.
runtime::Task<common::IoResult<void>> TunInternetToDeviceSinkStage::flush(runtime::SinkNode*) {
    while (true) {
        if (unsent_empty()) {
            co_return common::IoResult<void>{};
        }
        auto signal = co_await drain_signal_.recv();
        if (!signal) {
            co_return std::unexpected(drain_closed());
        }
    }
}

// An error aborts the connection, while a normal end only requests a close. The inner block gives
// up the record before the next stage is awaited.
runtime::Task<common::IoResult<void>> TunInternetToDeviceSinkStage::shutdown(std::optional<common::IoError> error,
                                                                            runtime::SinkNode* next) {
    {
        auto r = record_->borrow_mut();
        if (error) {
            r->abort();
            r->drop_signals_if_finished();
        } else {
            r->request_close();
        }
        r->reschedule_timer();
    }
    if (next) {
        co_return co_await runtime::SinkNode::shutdown_next(next, std::move(error));
    }
    co_return common::IoResult<void>{};
}

// Offload asks for no headroom because headers go beside the payload. Otherwise the room is
// reserved while reading, so that with_header_room can often keep the chunk.
runtime::StageProbe TunInternetToDeviceSinkStage::prepare() {
    auto r = record_->borrow_mut();
    if (r->writer->mode() == TunDeviceMode::Offload) {
        return runtime::StageProbe{.segment_size = packet::kMaxSuperPacketPayload,
                                   .segments_per_read = kOffloadSegmentsPerRead,
                                   .buffer_multiplier = std::nullopt,
                                   .headroom = 0,
                                   .tailroom = 0,
                                   .merge_downstream = false};
    }
    const bool prefix = r->prefix;
    return runtime::StageProbe{.segment_size = kStageSegmentSize,
                               .segments_per_read = kStageSegmentsPerRead,
                               .buffer_multiplier = std::nullopt,
                               .headroom = header_room(prefix),
                               .tailroom = 0,
                               .merge_downstream = false};
}

}  // namespace net::tun::tcp
