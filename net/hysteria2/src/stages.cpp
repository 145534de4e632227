/*
 * Carries the two directions of one TCP stream over a Hysteria2 session, with the stream opened
 * lazily by the sending side. The sink's first write or flush opens the stream and publishes the
 * handle through the shared object, whose gate then releases the source. The source waits on that
 * gate once, then pulls chunks from the handle's pipe and keeps whatever the writer has no room
 * for. A failed open, or a shutdown before connecting, fails the gate so the source ends with an
 * error instead of waiting on.
 */
#include "net/hysteria2/stages.hpp"

#include "runtime/future.hpp"

namespace net::hysteria2 {

void Hysteria2SharedTcpStream::install(Hysteria2StreamHandle handle) {
    // The handle must be stored before the gate opens, since a released source reads it straight
    // away.
    handle_ = std::move(handle);
    gate_.fulfill_ok();
}

void Hysteria2SharedTcpStream::fail(std::shared_ptr<const common::IoError> error) {
    gate_.fulfill_err(std::move(error));
}

runtime::StageProbe Hysteria2ClientDeviceToInternetSinkStage::prepare() {
    runtime::StageProbe probe;
    probe.buffer_multiplier = 128;
    return probe;
}

runtime::Task<common::IoResult<void>> Hysteria2ClientDeviceToInternetSinkStage::ensure_stream_connected() {
    // Also taken after a failed open, because the request is consumed below; write_half() then
    // reports NotConnected.
    if (!pending_) co_return common::IoResult<void>{};
    Hysteria2PendingConnect connect = std::move(*pending_);
    pending_.reset();
    // Kept aside because the request is moved into the open call.
    auto observer = connect.observer;
    auto opened = co_await open_hysteria2_stream(std::move(connect));
    if (!opened) {
        // Both directions need the error: the source gets a copy through the gate, the caller gets
        // the original.
        shared_->fail(std::make_shared<const common::IoError>(opened.error().copy()));
        co_return std::unexpected(std::move(opened.error()));
    }
    // Read before the handle is moved away on the next line.
    const runtime::SocketAddr local = opened->local_addr;
    shared_->install(std::move(*opened));
    if (observer) observer->on_connected(local);
    co_return common::IoResult<void>{};
}

common::IoResult<Hysteria2StreamHandle*> Hysteria2ClientDeviceToInternetSinkStage::write_half() {
    if (!handle_) {
        if (!shared_->handle()) {
            return common::io_fail(common::IoErrorKind::NotConnected, "hysteria2 stream write half is not installed");
        }
        handle_ = shared_->handle();
    }
    return &*handle_;
}

runtime::Task<common::IoResult<std::size_t>> Hysteria2ClientDeviceToInternetSinkStage::write(zbytes::BytesList& list,
                                                                                             runtime::SinkNode*) {
    if (auto connected = co_await ensure_stream_connected(); !connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    // Tested after connecting, so even an empty write opens the stream.
    if (list.is_empty()) co_return std::size_t{0};
    auto half = write_half();
    if (!half) co_return std::unexpected(std::move(half.error()));
    co_return (*half)->session->write((*half)->stream_id, list);
}

runtime::Task<common::IoResult<void>> Hysteria2ClientDeviceToInternetSinkStage::flush(runtime::SinkNode*) {
    if (auto connected = co_await ensure_stream_connected(); !connected) co_return connected;
    auto half = write_half();
    if (!half) co_return std::unexpected(std::move(half.error()));
    Hysteria2StreamHandle& h = **half;
    // Returns once the session can take more input for this stream, which says nothing about
    // delivery to the peer. A closed session is not driven, but is still asked, so its answer
    // decides the result.
    for (;;) {
        if (!h.session->is_closed()) {
            if (auto driven = h.session->drive(); !driven) co_return driven;
        }
        auto accept = h.session->can_accept_stream_input(h.stream_id);
        if (!accept) co_return std::unexpected(std::move(accept.error()));
        h.session->kick();
        if (*accept) co_return common::IoResult<void>{};
        // A raw pointer: the handle keeps the pipe, and a lambda temporary with owning
        // captures inside co_await is destroyed twice by GCC 12.
        StreamPipe* pipe = h.pipe.get();
        auto waited = co_await runtime::poll_fn<common::IoResult<void>>(
            [pipe](runtime::Context& cx) { return pipe->poll_progress(cx); });
        // Progress alone does not prove there is room, so a successful wait goes round to ask
        // again.
        if (!waited) co_return waited;
    }
}

runtime::Task<common::IoResult<void>> Hysteria2ClientDeviceToInternetSinkStage::shutdown(
    std::optional<common::IoError> error, runtime::SinkNode*) {
    // Nothing was opened, so there is no stream to close, but the source may be waiting on the
    // gate and must be released.
    if (pending_) {
        pending_.reset();
        shared_->fail(std::make_shared<const common::IoError>(common::IoErrorKind::BrokenPipe,
                                                              "hysteria2 stream shutdown before connect"));
        co_return common::IoResult<void>{};
    }
    // The session learns only whether there was an error, not which one.
    auto half = write_half();
    if (!half) co_return std::unexpected(std::move(half.error()));
    (*half)->session->shutdown_stream((*half)->stream_id, error.has_value());
    co_return common::IoResult<void>{};
}

// Copies queued chunks in order until the writer is full. With a 10-byte front chunk and 4 bytes
// of room, front_offset_ becomes 4 and the chunk stays; the next call resumes with the other 6.
std::size_t Hysteria2ClientInternetToDeviceSourceStage::move_queued(zbytes::BytesListWriter& writer) {
    std::size_t moved = 0;
    while (!queued_.empty() && writer.remaining() > 0) {
        const auto& front = queued_.front();
        const std::size_t n = writer.write(std::span<const std::uint8_t>(front).subspan(front_offset_));
        moved += n;
        front_offset_ += n;
        if (front_offset_ < front.size()) break;
        // The buffer goes back to the pipe before the pop; front must not be used after this.
        if (pipe_) pipe_->recycle(std::move(queued_.front()));
        queued_.pop_front();
        front_offset_ = 0;
    }
    return moved;
}

runtime::Task<common::IoResult<runtime::PumpProgress>> Hysteria2ClientInternetToDeviceSourceStage::pump_once(
    zbytes::BytesListWriter& writer) {
    if (waiting_for_connect_) {
        auto gate = co_await connector_gate::ConnectGateWait(shared_->gate());
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // Cleared only on success, so a later call after a failure consults the gate again.
        waiting_for_connect_ = false;
    }
    if (writer.remaining() == 0) co_return runtime::PumpProgress{};
    // Leftovers go out before a new item is polled, which keeps the bytes in order.
    if (!queued_.empty()) {
        const std::size_t moved = move_queued(writer);
        if (moved > 0 || writer.remaining() == 0) co_return runtime::PumpProgress{moved, false};
    }
    if (!pipe_) {
        if (!shared_->handle()) {
            co_return common::io_fail(common::IoErrorKind::NotConnected, "hysteria2 stream read half is not installed");
        }
        pipe_ = shared_->handle()->pipe;
    }
    for (;;) {
        StreamPipe* pipe = pipe_.get();
        auto item = co_await runtime::poll_fn<common::IoResult<StreamItem>>(
            [pipe](runtime::Context& cx) { return pipe->poll_item(cx); });
        if (!item) co_return std::unexpected(std::move(item.error()));
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*item)) {
            // An empty chunk would be reported as zero bytes moved, so polling continues instead.
            if (bytes->empty()) continue;
            queued_.push_back(std::move(*bytes));
            // A 1500-byte chunk with 1000 bytes of room reports 1000 and leaves 500 queued for the
            // next call.
            co_return runtime::PumpProgress{move_queued(writer), false};
        }
        if (auto* error = std::get_if<common::IoError>(&*item)) co_return std::unexpected(std::move(*error));
        // An item that is neither bytes nor an error finishes the stream.
        co_return runtime::PumpProgress{0, true};
    }
}

}  // namespace net::hysteria2
