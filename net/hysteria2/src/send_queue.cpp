/*
 * Holds finished QUIC datagrams until their send time and passes them to a sink in batches.
 * flush_quic_packets alternates two steps: it sends what is due from the heap, then asks the
 * source for new datagrams, which go straight to the sink when due and into the heap otherwise.
 * Datagrams the sink has no room for return to the heap, so a would-block result isn't an error
 * for the caller. queued_bytes_ and the heap's size together bound what waits, and
 * next_progress_delay tells when to come back.
 */
#include "net/hysteria2/send_queue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace net::hysteria2 {
namespace {

// Heap order: the earliest (send time, sequence) on top.
bool later(const QueuedQuicPacket& a, const QueuedQuicPacket& b) {
    // The standard heap functions keep the greatest element on top, so the comparison is turned
    // round. Packets with equal times leave in the order they were queued.
    if (a.send_time != b.send_time) return a.send_time > b.send_time;
    return a.sequence > b.sequence;
}

bool is_would_block(const common::IoError& error) {
    return error.kind() == common::IoErrorKind::WouldBlock;
}

}  // namespace

// Converts megabits per second to bytes per nanosecond: 100 Mbit/s is 100 * 1e6 / 8 / 1e9 =
// 0.0125, so 1250 bytes cost 100,000 ns. The bucket starts full, which lets a first burst go
// without delay.
PacingTokenBucket::PacingTokenBucket(std::uint64_t rate_mbps, std::uint64_t burst_bytes)
    : bytes_per_ns_(static_cast<double>(rate_mbps) * 1e6 / 8.0 / 1e9),
      burst_(static_cast<double>(burst_bytes)),
      tokens_(static_cast<double>(burst_bytes)) {}

// Charges the packet and returns when it may go. The balance may fall below zero, and that debt is
// the wait. With 0.0125 bytes per ns and a burst of 1250, three packets of 1250 bytes reserved for
// the same time leave 0, -1250 and -2500 and get delays of 0, 100,000 and 200,000 ns. The rate
// must be above zero, because the wait divides by it.
runtime::Time PacingTokenBucket::reserve(runtime::Time earliest, std::size_t bytes) {
    if (!started_) {
        started_ = true;
        last_ = earliest;
    }
    // Refills for the time passed, capped at the burst. An earlier time than last_ adds nothing
    // and doesn't turn the bucket's clock back.
    if (earliest > last_) {
        const double elapsed = static_cast<double>(earliest.duration_since_time(last_).count());
        tokens_ = std::min(burst_, tokens_ + elapsed * bytes_per_ns_);
        last_ = earliest;
    }
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return last_;
    const auto wait = runtime::Duration(static_cast<std::int64_t>(std::ceil(-tokens_ / bytes_per_ns_)));
    return last_.add_duration(wait).value_or(last_);
}

QuicSendQueue::QuicSendQueue(QuicClock clock, std::optional<std::uint64_t> max_pacing_rate_mbps,
                             std::uint64_t burst_bytes)
    : clock_(std::move(clock)) {
    // A missing or zero rate makes no bucket, which also keeps zero out of the division in
    // reserve.
    if (max_pacing_rate_mbps && *max_pacing_rate_mbps > 0) rate_limit_.emplace(*max_pacing_rate_mbps, burst_bytes);
}

// Reaching either bound counts as full. The queue itself refuses nothing: callers ask here before
// they produce more, and one accepted batch can pass the byte bound.
bool QuicSendQueue::is_full() const noexcept {
    return heap_.size() >= kMaxQueuedQuicPackets || queued_bytes_ >= kMaxQueuedQuicBytes;
}

bool QuicSendQueue::is_due(runtime::Time send_time) const {
    const runtime::Time now = clock_();
    // A packet up to kPacingSlack early counts as due, which spares a wake-up for a very short
    // wait.
    return send_time <= now || send_time.duration_since_time(now) <= kPacingSlack;
}

// The slack is taken off so that the timer ends just when is_due turns true: were the slack 1 ms,
// a packet 5 ms ahead would give 4 ms. nullopt means that nothing waits and no timer is needed.
std::optional<runtime::Duration> QuicSendQueue::next_progress_delay() const {
    if (heap_.empty()) return std::nullopt;
    const runtime::Time now = clock_();
    const runtime::Duration ahead = top().send_time.duration_since_time(now);
    if (ahead <= kPacingSlack) return runtime::Duration::zero();
    return ahead - kPacingSlack;
}

// Leaves the sequence number and queued_bytes_ alone, as pop does. A packet taken out for an
// attempt stays counted until it is really sent, so putting it back needs no correction.
void QuicSendQueue::push(QueuedQuicPacket packet) {
    heap_.push_back(std::move(packet));
    std::push_heap(heap_.begin(), heap_.end(), later);
}

QueuedQuicPacket QuicSendQueue::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    QueuedQuicPacket packet = std::move(heap_.back());
    heap_.pop_back();
    return packet;
}

// Every call takes tokens from the bucket, so call it once per datagram.
runtime::Time QuicSendQueue::paced_send_time(runtime::Time send_time, std::size_t len) {
    return rate_limit_ ? rate_limit_->reserve(send_time, len) : send_time;
}

void QuicSendQueue::queue_quic_packets(std::vector<QueuedQuicPacket> batch) {
    for (QueuedQuicPacket& packet : batch) {
        packet.sequence = next_sequence_++;
        queued_bytes_ += packet.data.size();
        push(std::move(packet));
    }
}

// Returns how many datagrams the sink took, at most budget. Would-block ends the round with the
// count so far; any other error is returned after the packets are back in the heap.
common::IoResult<std::size_t> QuicSendQueue::send_due_quic_packets(QuicDatagramSink& sink, std::size_t budget) {
    std::size_t count = 0;
    std::vector<QueuedQuicPacket> batch;
    while (!heap_.empty() && count < budget) {
        if (!is_due(top().send_time)) break;
        batch.clear();
        batch.push_back(pop());
        // Copies: the batch grows below.
        const runtime::SocketAddr destination = batch.front().destination;
        const runtime::SocketAddr source = batch.front().source;
        const runtime::Time send_time = batch.front().send_time;
        // A batch shares one destination, one source and one exact send time. budget - count can't
        // wrap, because the outer loop runs only while count is below budget.
        while (!heap_.empty() && batch.size() < budget - count && is_due(top().send_time) &&
               top().destination == destination && top().source == source && top().send_time == send_time) {
            batch.push_back(pop());
        }
        auto sent = sink.send_quic_batch(batch);
        if (!sent) {
            // Put back with their own sequence numbers: the order stays as it was.
            for (QueuedQuicPacket& packet : batch) push(std::move(packet));
            if (is_would_block(sent.error())) return count;
            return std::unexpected(std::move(sent.error()));
        }
        // Limits the sink's answer to the batch, since it is used as an index below.
        const std::size_t n = std::min(*sent, batch.size());
        for (std::size_t i = 0; i < n; ++i) {
            queued_bytes_ -= std::min(queued_bytes_, batch[i].data.size());
        }
        count += n;
        // A short count means that the sink has no more room now, so the rest waits and the round
        // ends.
        if (n < batch.size()) {
            for (std::size_t i = n; i < batch.size(); ++i) push(std::move(batch[i]));
            break;
        }
    }
    return count;
}

common::IoResult<void> QuicSendQueue::send_or_queue_quic_batch(QuicDatagramSink& sink,
                                                               std::vector<QueuedQuicPacket> batch) {
    if (batch.empty()) return {};
    // Only the head's time is tested. add_to_batch keeps the others from being more than
    // kPacingSlack later than the head.
    if (!is_due(batch.front().send_time)) {
        queue_quic_packets(std::move(batch));
        return {};
    }
    auto sent = sink.send_quic_batch(batch);
    if (!sent) {
        if (is_would_block(sent.error())) {
            queue_quic_packets(std::move(batch));
            return {};
        }
        return std::unexpected(std::move(sent.error()));
    }
    const std::size_t n = std::min(*sent, batch.size());
    if (n < batch.size()) {
        // Drops the sent front, so that only the unsent tail is queued, still in order.
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
        queue_quic_packets(std::move(batch));
    }
    return {};
}

common::IoResult<void> QuicSendQueue::add_to_batch(QuicDatagramSink& sink, std::vector<QueuedQuicPacket>& batch,
                                                   std::span<const std::uint8_t> bytes,
                                                   const GeneratedDatagram& datagram) {
    // Tokens are reserved before the grouping decision, because a rate limit may move the packet
    // too far behind the batch's head to travel with it.
    const runtime::Time send_time = paced_send_time(datagram.send_time, bytes.size());
    if (!batch.empty()) {
        const QueuedQuicPacket& head = batch.front();
        const bool same_path = head.destination == datagram.destination && head.source == datagram.source;
        const bool later_than_head =
            send_time > head.send_time && send_time.duration_since_time(head.send_time) > kPacingSlack;
        if (!same_path || later_than_head) {
            // exchange leaves the batch empty, so the packet added below becomes the head of a new
            // one.
            if (auto result = send_or_queue_quic_batch(sink, std::exchange(batch, {})); !result) return result;
        }
    }
    batch.push_back(QueuedQuicPacket{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), send_time,
                                     datagram.destination, datagram.source, 0});
    return {};
}

// One call sends at most kMaxQueuedQuicPackets due datagrams and generates at most as many new
// ones, so a busy connection gives control back to its caller.
common::IoResult<void> QuicSendQueue::flush_quic_packets(QuicPacketSource& source, QuicDatagramSink& sink) {
    std::size_t due_sent = 0;
    std::size_t generated = 0;
    for (;;) {
        auto sent = send_due_quic_packets(sink, kMaxQueuedQuicPackets - due_sent);
        if (!sent) return std::unexpected(std::move(sent.error()));
        due_sent += *sent;

        std::vector<QueuedQuicPacket> batch;
        std::size_t pass_generated = 0;
        std::size_t in_burst = 0;
        std::size_t burst_bytes = 0;
        const std::size_t pass_limit = kMaxQueuedQuicPackets - generated;
        // Closes a burst: the batch is sent or queued first and the source is told afterwards,
        // with the time and byte count. With nothing generated since the last burst the source
        // isn't told.
        const auto end_burst = [&]() -> common::IoResult<void> {
            if (auto result = send_or_queue_quic_batch(sink, std::exchange(batch, {})); !result) return result;
            if (in_burst > 0) source.burst_written(clock_(), burst_bytes);
            in_burst = 0;
            burst_bytes = 0;
            return {};
        };
        // Bytes in the unsent batch aren't in queued_bytes_ yet, so the limit below has to add
        // them.
        const auto batch_bytes = [&] {
            std::size_t total = 0;
            for (const QueuedQuicPacket& packet : batch) total += packet.data.size();
            return total;
        };
        while (heap_.size() + batch.size() < kMaxQueuedQuicPackets &&
               queued_bytes_ + batch_bytes() < kMaxQueuedQuicBytes) {
            if (source.is_closed_or_draining()) break;
            // One scratch buffer for writing; each datagram then owns just its bytes.
            const std::size_t capacity = source.next_datagram_capacity();
            if (scratch_.size() < capacity) scratch_.resize(capacity);
            auto written = source.write_datagram(std::span(scratch_).first(capacity), clock_());
            if (!written) return std::unexpected(std::move(written.error()));
            // An empty result means that the source has nothing to write now; it isn't an error.
            if (!*written) break;
            const GeneratedDatagram& datagram = **written;
            const auto bytes = std::span<const std::uint8_t>(scratch_).first(std::min(datagram.len, capacity));
            if (auto added = add_to_batch(sink, batch, bytes, datagram); !added) return added;
            ++pass_generated;
            burst_bytes += bytes.size();
            // A burst ends at the source's chosen size or at the pass limit, whichever comes
            // first.
            if (++in_burst == source.burst_datagrams() || pass_generated == pass_limit) {
                if (auto result = end_burst(); !result) return result;
                if (pass_generated == pass_limit) break;
            }
        }
        // Hands over a burst that the loop left unfinished. Right after a completed burst this
        // does nothing.
        if (auto result = end_burst(); !result) return result;
        generated += pass_generated;
        // Another pass follows while something was sent or generated, since sending may have freed
        // queue space. It stops at either limit or after an idle pass.
        if (generated >= kMaxQueuedQuicPackets || due_sent >= kMaxQueuedQuicPackets ||
            (*sent == 0 && pass_generated == 0)) {
            return {};
        }
    }
}

// Returns false without asking the source when nothing is due, and true after a full flush.
common::IoResult<bool> QuicSendQueue::flush_due_quic_packets(QuicPacketSource& source, QuicDatagramSink& sink) {
    if (heap_.empty() || !is_due(top().send_time)) return false;
    if (auto result = flush_quic_packets(source, sink); !result) return std::unexpected(std::move(result.error()));
    return true;
}

}  // namespace net::hysteria2
