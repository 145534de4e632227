/*
 * Carries TCP streams over authenticated QUIC connections that are shared per server on each
 * worker thread. open_hysteria2_stream resolves the server, finds or establishes a session, and
 * opens a stream on it. Received bytes go from on_stream_data into a StreamPipe; written bytes go
 * through write and pending_send to the connection, then stay in in_flight_ until acknowledged.
 * session_event_loop waits for packets, timers or a kick, drives the session and wakes the
 * writers. Nothing here locks, so a session must stay on the thread that made it.
 */
#include "net/hysteria2/session.hpp"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "dns/message/address.hpp"
#include "net/hysteria2/quic_library.hpp"
#include "runtime/channel.hpp"
#include "runtime/future.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "log_targets.hpp"

namespace net::hysteria2 {
namespace {

// Covers the whole lookup, not each answer.
constexpr auto kResolveTimeout = std::chrono::seconds(10);
// Covers all retries of one open_stream call together.
constexpr auto kStreamCreditTimeout = std::chrono::seconds(10);
// The most a sink hands the session per write; QUIC's own flow control is the real brake.
constexpr std::size_t kMaxWriteChunk = 256 * 1024;

common::IoError session_closed() {
    return common::IoError(common::IoErrorKind::ConnectionAborted, "hysteria2 session closed");
}
common::IoError stream_closed(std::int64_t id) {
    return common::IoError(common::IoErrorKind::NotConnected, fmt::format("hysteria2 stream {} is closed", id));
}
common::IoError write_side_closed(std::int64_t id) {
    return common::IoError(common::IoErrorKind::BrokenPipe, fmt::format("hysteria2 stream {} write side is closed", id));
}
common::IoError write_side_stopped(std::int64_t id) {
    return common::IoError(common::IoErrorKind::BrokenPipe,
                           fmt::format("hysteria2 stream {} write side is stopped", id));
}
common::IoError progress_closed() {
    return common::IoError(common::IoErrorKind::BrokenPipe, "hysteria2 stream progress channel closed: SendClosed");
}

// The lowest bit of a QUIC stream id marks the server as opener and the next bit marks one
// direction only. Ids 3, 7 and 11 match; 0 and 4, opened by the client for both directions, don't.
bool is_server_uni(std::int64_t id) { return (id & 0x3) == 3; }

struct SessionSlot {
    Hysteria2SessionKey key;
    std::shared_ptr<Hysteria2Session> session;
};
// One list per worker thread, so lookups need no lock and sessions aren't shared between workers.
thread_local std::vector<SessionSlot> t_sessions;

// The pointer is compared as well as the key, so that an old session's event loop, ending late,
// doesn't remove a newer session stored under the same key.
void remove_thread_local_session(const Hysteria2SessionKey& key, const Hysteria2Session* session) {
    std::erase_if(t_sessions, [&](const SessionSlot& slot) { return slot.key == key && slot.session.get() == session; });
}

}  // namespace

// ---- StreamPipe ----

void StreamPipe::push(StreamItem item) {
    // After close_sender nothing more is taken, so no late data can follow the end.
    if (sender_closed_) return;
    items_.push_back(std::move(item));
    if (auto w = std::exchange(reader_, std::nullopt)) w->wake();
}

namespace {
// The most bytes one item gathers; the source hands them on in one piece.
constexpr std::size_t kItemBytes = 64 * 1024;
// Enough spare items for a reader one or two items behind; more would only hold memory.
constexpr std::size_t kMaxSpareItems = 4;
}  // namespace

// Gathers small reads into items of up to 64 KiB. With 60,000 bytes in the last item, another
// 10,000 would make 70,000, above 65,536, so they start a new one. Empty input adds no item and
// wakes nobody.
void StreamPipe::push_bytes(std::span<const std::uint8_t> bytes) {
    if (sender_closed_ || bytes.empty()) return;
    // Null also when the last item is an error or the end marker, so bytes are never appended to
    // those.
    auto* last = items_.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&items_.back());
    if (last == nullptr || last->size() + bytes.size() > kItemBytes) {
        std::vector<std::uint8_t> fresh;
        // Spare buffers hold exactly kItemBytes, so a larger read gets its own allocation.
        if (!spare_.empty() && bytes.size() <= kItemBytes) {
            fresh = std::move(spare_.back());
            spare_.pop_back();
        } else {
            fresh.reserve(std::max(kItemBytes, bytes.size()));
        }
        items_.emplace_back(std::move(fresh));
        last = &std::get<std::vector<std::uint8_t>>(items_.back());
    }
    last->insert(last->end(), bytes.begin(), bytes.end());
    if (auto w = std::exchange(reader_, std::nullopt)) w->wake();
}

// Takes back an emptied item to save an allocation. The capacity test keeps out buffers of other
// sizes, such as the payload moved in with the response, because push_bytes relies on the spare's
// size. After the close no more bytes come, so nothing is kept.
void StreamPipe::recycle(std::vector<std::uint8_t> buffer) {
    if (sender_closed_ || spare_.size() >= kMaxSpareItems || buffer.capacity() != kItemBytes) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
}

// The flag remembers a signal that comes while no writer waits, so the next poll_progress returns
// at once. Several signals before that poll merge into one.
void StreamPipe::notify_progress() {
    progress_ = true;
    if (auto w = std::exchange(writer_, std::nullopt)) w->wake();
}

// Items already queued stay readable, since poll_item looks at them before it looks at this flag.
// Both sides are woken because no later signal would end their wait.
void StreamPipe::close_sender() {
    sender_closed_ = true;
    if (auto w = std::exchange(reader_, std::nullopt)) w->wake();
    if (auto w = std::exchange(writer_, std::nullopt)) w->wake();
}

// Queued items come first, then the closed state, then waiting. One waker is held, so a pipe
// serves one reader and a newer poll replaces the older waker.
runtime::Poll<common::IoResult<StreamItem>> StreamPipe::poll_item(runtime::Context& cx) {
    if (!items_.empty()) {
        StreamItem item = std::move(items_.front());
        items_.pop_front();
        return common::IoResult<StreamItem>(std::move(item));
    }
    if (sender_closed_) return common::IoResult<StreamItem>(std::unexpected(progress_closed()));
    reader_.emplace(cx.waker);
    return runtime::pending;
}

runtime::Poll<common::IoResult<void>> StreamPipe::poll_progress(runtime::Context& cx) {
    // Reading the flag uses it up. A signal given before the close is still reported once ahead of
    // the error.
    if (progress_) {
        progress_ = false;
        return common::IoResult<void>{};
    }
    if (sender_closed_) return common::IoResult<void>(std::unexpected(progress_closed()));
    writer_.emplace(cx.waker);
    return runtime::pending;
}

// ---- stream entries ----

struct Hysteria2Session::Entry {
    // Awaiting until the server's response is parsed, Established while data flows, Closed once
    // deliver_error has run.
    enum class Response { Awaiting, Established, Closed };
    Response response = Response::Awaiting;
    TcpResponseParser parser;
    std::shared_ptr<StreamPipe> pipe;
    // Bytes accepted but not yet taken by QUIC; the front chunk may be partly taken.
    std::deque<std::vector<std::uint8_t>> pending_send;
    // Bytes of the front chunk that QUIC has already taken.
    std::size_t front_taken = 0;
    // Bytes of the whole stream that QUIC has taken. When a chunk is used up this is its end
    // offset, against which acknowledgments are compared.
    std::uint64_t sent_offset = 0;
    // The end is wanted but QUIC hasn't taken it yet; fin_sent replaces it once it has.
    bool fin_requested = false;
    bool read_finished = false;
    bool fin_sent = false;
    // The server asked for no more data. This ends writing only; reading goes on.
    bool write_stopped = false;

    bool has_pending() const { return !pending_send.empty(); }

    // The error and the end go to the source; the entry takes nothing more.
    void deliver_error(const common::IoError& error) {
        // A second error is dropped, so the source sees one error followed by one end.
        if (response == Response::Closed) return;
        pipe->push(error.copy());
        pipe->push(StreamEnd{});
        pipe->close_sender();
        response = Response::Closed;
        pending_send.clear();
        front_taken = 0;
        fin_requested = false;
    }
};

// ---- HTTP/3 authentication ----

struct Hysteria2Session::Auth {
    // Owned here and deleted by the destructor, so every early return from establish is covered.
    nghttp3_conn* h3 = nullptr;
    // No stream has id -1, so the callbacks match nothing until the request stream is open.
    std::int64_t stream_id = -1;
    std::optional<std::string> status;
    bool headers_done = false;
    bool finished = false;
    // Set when nghttp3 itself gives up on the response; reset below holds the code of a reset sent
    // by the server.
    bool rejected = false;
    std::optional<std::uint64_t> reset;
    // Filled inside connection callbacks, which can't return it to establish; the loop there picks
    // it up.
    std::optional<common::IoError> error;
    ~Auth() {
        if (h3 != nullptr) quic().nghttp3_conn_del(h3);
    }
};

namespace {

common::IoError map_h3_error(int code) {
    return common::IoError(common::IoErrorKind::Other, fmt::format("nghttp3: {}", quic().nghttp3_strerror(code)));
}

}  // namespace

Hysteria2Session::Hysteria2Session(Hysteria2SessionKey key, std::unique_ptr<QuicClient> client)
    : key_(std::move(key)), client_(std::move(client)) {
    // The connection keeps a plain pointer to this session, which the destructor takes back.
    client_->connection().set_stream_handler(this);
}

// The handler is cleared first so that tearing down the connection can't call into a session being
// destroyed. The client is released in the body, before the members go, so the bytes in in_flight_
// outlive the connection that refers to them.
Hysteria2Session::~Hysteria2Session() {
    client_->connection().set_stream_handler(nullptr);
    for (auto& [id, entry] : streams_) entry->deliver_error(session_closed());
    auth_.reset();
    client_.reset();
}

// closed_ is set by close_with_error; the connection can also end by itself before that has run.
bool Hysteria2Session::is_closed() const noexcept { return closed_ || client_->connection().is_closed(); }

// Makes the event loop start its wait anew after someone else drove the session, since the next
// timer may have changed. The flag keeps a kick that comes while the loop isn't waiting.
void Hysteria2Session::kick() {
    kicked_ = true;
    if (auto w = std::exchange(loop_waker_, std::nullopt)) w->wake();
}

runtime::Poll<void> Hysteria2Session::poll_kick(runtime::Context& cx) {
    // A closed session counts as ready, so the loop wakes and sees the end.
    if (kicked_ || closed_) {
        kicked_ = false;
        return runtime::Poll<void>(runtime::ready);
    }
    loop_waker_.emplace(cx.waker);
    return runtime::pending;
}

void Hysteria2Session::hold_until_acked(std::int64_t id, std::vector<std::uint8_t> bytes, std::uint64_t end_offset) {
    // Moving a vector keeps its bytes at the same address, so pointers the connection holds into
    // them stay valid. An end offset of 0 means that the bytes stay until the stream closes.
    in_flight_[id].emplace_back(end_offset, std::move(bytes));
}

// Moves what HTTP/3 wants to write into QUIC, one stream at a time, until HTTP/3 has nothing left
// or QUIC takes only part.
common::IoResult<void> Hysteria2Session::pump_auth() {
    Auth& auth = *auth_;
    for (;;) {
        std::int64_t id = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        const nghttp3_ssize n = quic().nghttp3_conn_writev_stream(auth.h3, &id, &fin, vec, 16);
        if (n < 0) return std::unexpected(map_h3_error(static_cast<int>(n)));
        // A negative id means that no stream has anything to write.
        if (id < 0) return {};
        std::vector<std::uint8_t> flat;
        for (nghttp3_ssize i = 0; i < n; ++i) flat.insert(flat.end(), vec[i].base, vec[i].base + vec[i].len);
        // The copy lives until QUIC has it acknowledged. The pacer may take only part of it
        // now: HTTP/3 hands over the rest on a later pump.
        auto sent = client_->send_stream(id, flat, fin != 0);
        if (!sent) return std::unexpected(std::move(sent.error()));
        const std::size_t taken = sent->taken;
        // If 120 of 300 bytes are taken, 120 is reported to HTTP/3 below, and the next pump offers
        // the data from byte 120 on. Asking again at once would be pointless, so the loop ends.
        const bool whole = taken == flat.size() && (fin == 0 || sent->fin_taken);
        if (taken > 0) {
            hold_until_acked(id, std::move(flat), 0);
            if (int rv = quic().nghttp3_conn_add_write_offset(auth.h3, id, taken); rv != 0) {
                return std::unexpected(map_h3_error(rv));
            }
        }
        if (!whole) return {};
    }
}

runtime::Task<common::IoResult<void>> Hysteria2Session::establish() {
    if (auto hs = co_await client_->handshake(); !hs) co_return hs;
    // Checked before the authentication request is built, so a server with the wrong certificate
    // doesn't receive it.
    if (auto pinned = verify_certificate_pin(client_->connection(), key_.endpoint.pin_sha256); !pinned) {
        co_return pinned;
    }

    auth_ = std::make_unique<Auth>();
    Auth& auth = *auth_;
    // These run inside nghttp3 calls and just record what happened in auth, reached through the
    // user pointer. They capture nothing, because the library takes plain function pointers;
    // establish judges the result in its loop.
    nghttp3_callbacks callbacks{};
    callbacks.recv_header = [](nghttp3_conn*, std::int64_t stream, std::int32_t, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
        auto& a = *static_cast<Auth*>(user);
        const nghttp3_vec n = quic().nghttp3_rcbuf_get_buf(name);
        const nghttp3_vec v = quic().nghttp3_rcbuf_get_buf(value);
        // Keeps the first ":status" of the request stream as an own copy, because the buffer
        // belongs to nghttp3.
        if (stream == a.stream_id && !a.status &&
            std::string_view(reinterpret_cast<const char*>(n.base), n.len) == ":status") {
            a.status = utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.base), v.len));
        }
        return 0;
    };
    callbacks.end_headers = [](nghttp3_conn*, std::int64_t stream, int, void* user, void*) {
        auto& a = *static_cast<Auth*>(user);
        if (stream == a.stream_id) a.headers_done = true;
        return 0;
    };
    callbacks.end_stream = [](nghttp3_conn*, std::int64_t stream, void* user, void*) {
        auto& a = *static_cast<Auth*>(user);
        if (stream == a.stream_id) a.finished = true;
        return 0;
    };
    // nghttp3 asks for these when it finds the response malformed (no ":status").
    callbacks.stop_sending = [](nghttp3_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
        auto& a = *static_cast<Auth*>(user);
        if (stream == a.stream_id) a.rejected = true;
        return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, std::int64_t stream, std::uint64_t, void* user, void*) {
        auto& a = *static_cast<Auth*>(user);
        if (stream == a.stream_id) a.rejected = true;
        return 0;
    };
    nghttp3_settings settings;
    quic().nghttp3_settings_default(&settings);
    if (int rv = quic().nghttp3_conn_client_new(&auth.h3, &callbacks, &settings, nullptr, &auth); rv != 0) {
        co_return std::unexpected(map_h3_error(rv));
    }
    // HTTP/3 needs a control stream, and its header compression needs an encoder and a decoder
    // stream, all in one direction. They are bound below in that order.
    std::int64_t uni[3];
    for (std::int64_t& id : uni) {
        auto opened = client_->connection().open_uni_stream();
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        // An empty result means that the server's stream limit leaves no room. Authentication
        // doesn't wait for credit as open_stream does.
        if (!*opened) co_return common::io_fail(common::IoErrorKind::Other, "hysteria2 server allows no http/3 streams");
        id = **opened;
    }
    quic().nghttp3_conn_bind_control_stream(auth.h3, uni[0]);
    quic().nghttp3_conn_bind_qpack_streams(auth.h3, uni[1], uni[2]);
    auto request = client_->connection().open_bidi_stream();
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!*request) co_return common::io_fail(common::IoErrorKind::Other, "hysteria2 server allows no streams");
    auth.stream_id = **request;
    const auto fields = auth_request_fields(key_.endpoint);
    std::vector<nghttp3_nv> nva;
    for (const auto& [name, value] : fields) {
        // nghttp3 declares these pointers without const but copies names and values when no flag
        // is set, so fields has to live only until the submit returns.
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    if (int rv = quic().nghttp3_conn_submit_request(auth.h3, auth.stream_id, nva.data(), nva.size(), nullptr, nullptr);
        rv != 0) {
        co_return std::unexpected(map_h3_error(rv));
    }
    // Each turn writes, flushes and judges what has arrived before it waits. The wait processes
    // packets, which changes auth through on_stream_data, so the next turn sees the result.
    for (;;) {
        if (auto pumped = pump_auth(); !pumped) co_return pumped;
        if (auto flushed = client_->flush(); !flushed) co_return flushed;
        if (auth.error) co_return std::unexpected(auth.error->copy());
        if (auth.reset) {
            co_return common::io_fail(common::IoErrorKind::ConnectionReset,
                                      fmt::format("hysteria2 authentication stream reset: {}", *auth.reset));
        }
        // Another status fails as soon as the headers are complete, without waiting for the body.
        // A missing status also differs from "233" and ends here.
        if (auth.headers_done && auth.status != "233") co_return std::unexpected(auth_status_error(auth.status));
        if (auth.finished || auth.rejected) {
            // Success needs both the status and a regular end of the stream; a response that
            // nghttp3 gave up on fails even with the right status.
            if (auth.status == "233" && auth.finished) break;
            co_return std::unexpected(auth_no_status_error());
        }
        if (client_->connection().is_closed()) {
            co_return common::io_fail(common::IoErrorKind::ConnectionAborted, "hysteria2 session closed");
        }
        if (auto step = co_await client_->wait_for_io(); !step) co_return step;
    }
    // The HTTP/3 object goes; its control stream stays open on the connection (closing it
    // would be an error for the server), and later bytes of the server's HTTP/3 streams are
    // read, credited and dropped.
    auth_.reset();
    co_return client_->flush();
}

void Hysteria2Session::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
    // While authenticating, the request stream and the server's HTTP/3 streams go to HTTP/3.
    if (auth_ && auth_->h3 != nullptr && (id == auth_->stream_id || is_server_uni(id))) {
        const nghttp3_ssize n = quic().nghttp3_conn_read_stream(auth_->h3, id, data.data(), data.size(), fin ? 1 : 0);
        // The first error is kept, since later ones tend to follow from it.
        if (n < 0 && !auth_->error) auth_->error = map_h3_error(static_cast<int>(n));
        return;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // a stream we no longer track, or the server's HTTP/3 streams
    Entry& entry = *it->second;
    if (entry.response == Entry::Response::Closed) return;
    if (entry.response == Entry::Response::Awaiting) {
        // The response may arrive in pieces, so the parser collects them across calls. Bytes that
        // follow it in the same read already belong to the target and come back as payload.
        auto outcome = entry.parser.feed(data, fin);
        switch (outcome.state) {
            case TcpResponseParser::State::NeedMore: return;
            // fail_stream destroys the entry, so nothing may touch it afterwards.
            case TcpResponseParser::State::Failed: fail_stream(id, *outcome.error); return;
            case TcpResponseParser::State::Established:
                entry.response = Entry::Response::Established;
                if (!outcome.payload.empty()) entry.pipe->push(std::move(outcome.payload));
                break;
        }
    } else {
        entry.pipe->push_bytes(data);
    }
    // Reached also when the response and the end come in one read. The flag keeps the source from
    // getting a second end marker.
    if (fin && !entry.read_finished) {
        entry.read_finished = true;
        entry.pipe->push(StreamEnd{});
    }
}

void Hysteria2Session::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    // While HTTP/3 exists it keeps its own count of acknowledged bytes.
    if (auth_ && auth_->h3 != nullptr) quic().nghttp3_conn_add_ack_offset(auth_->h3, id, len);
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;
    // Acknowledgments arrive in order: whatever ends at or before the acknowledged end goes.
    // Chunks recorded without an end (HTTP/3) stay until the stream closes.
    const std::uint64_t acked = offset + len;
    // With chunks ending at 100 and 250, an acknowledgment up to 180 frees the first. The second
    // stays whole, although part of it has arrived.
    auto& chunks = it->second;
    while (!chunks.empty() && chunks.front().first != 0 && chunks.front().first <= acked) chunks.pop_front();
}

void Hysteria2Session::on_stream_close(std::int64_t id, std::optional<std::uint64_t>) {
    // Comes before the lookup, because authentication streams have bytes here but no entry. A
    // closed stream needs no retransmission.
    in_flight_.erase(id);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Entry& entry = *it->second;
    // If the server hadn't ended its direction, the source must learn that data may be missing.
    // Otherwise it already has the end marker.
    if (!entry.read_finished) {
        entry.deliver_error(common::IoError(common::IoErrorKind::ConnectionReset,
                                            "hysteria2 stream recv failed: stream closed"));
    }
    entry.pipe->close_sender();
    streams_.erase(it);
}

void Hysteria2Session::on_stream_reset(std::int64_t id, std::uint64_t code) {
    // establish reports this one; the request stream has no entry to fail.
    if (auth_ && id == auth_->stream_id) {
        auth_->reset = code;
        return;
    }
    auto it = streams_.find(id);
    // After a regular end the reader has everything, so a later reset changes nothing for it.
    if (it == streams_.end() || it->second->read_finished) return;
    LOG_WARN(kLogTarget, "hysteria2 stream {} recv failed: reset with code {}", id, code);
    fail_stream(id, common::IoError(common::IoErrorKind::ConnectionReset,
                                    fmt::format("hysteria2 stream recv failed: reset with code {}", code)));
}

void Hysteria2Session::on_stream_stop_sending(std::int64_t id, std::uint64_t) {
    auto it = streams_.find(id);
    if (it != streams_.end()) mark_write_stopped(*it->second);
}

void Hysteria2Session::on_extend_max_local_streams_bidi(std::uint64_t) {
    // The list is taken out before the wakes, so a waiter that again finds no credit can add
    // itself to the new list.
    for (const runtime::Waker& w : std::exchange(credit_waiters_, {})) w.wake();
}

// Bytes not yet taken can't be delivered any more, so they are dropped. If the end was already
// requested it counts as sent, which lets drive reap the entry. The writer is woken so that its
// next attempt reports the stopped side.
void Hysteria2Session::mark_write_stopped(Entry& entry) {
    entry.write_stopped = true;
    if (entry.fin_requested) entry.fin_sent = true;
    entry.pending_send.clear();
    entry.front_taken = 0;
    entry.fin_requested = false;
    entry.pipe->notify_progress();
}

// Ends one stream and leaves the session running. The entry is gone on return, so callers must
// drop their reference to it, and error must not live inside it.
void Hysteria2Session::fail_stream(std::int64_t id, const common::IoError& error) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->deliver_error(error);
    streams_.erase(it);
    // Called from inside the connection's callbacks too: the reset goes out with the drive.
    to_reset_.push_back(id);
}

// Offers the front chunk until everything is taken, QUIC blocks, or the packet queue fills. A
// failure of this stream goes to its pipe, and the return value stays a success so that the other
// streams continue.
common::IoResult<void> Hysteria2Session::send_pending(std::int64_t id, Entry& entry) {
    while ((entry.has_pending() || entry.fin_requested) && !entry.fin_sent && !entry.write_stopped &&
           !client_->send_queue().is_full()) {
        std::span<const std::uint8_t> data;
        bool last = true;
        if (entry.has_pending()) {
            data = std::span<const std::uint8_t>(entry.pending_send.front()).subspan(entry.front_taken);
            // The end may travel only with the last chunk. With no chunk left, data is empty and
            // the call carries just the end.
            last = entry.pending_send.size() == 1;
        }
        const bool fin = entry.fin_requested && last;
        auto sent = client_->send_stream(id, data, fin);
        if (!sent) {
            LOG_WARN(kLogTarget, "hysteria2 stream {} send failed: {}", id, sent.error().to_string());
            fail_stream(id, common::IoError(common::IoErrorKind::BrokenPipe,
                                            fmt::format("hysteria2 stream send failed: {}", sent.error().to_string())));
            return {};
        }
        // If 600 of 1000 bytes are taken, the next turn starts at byte 600. Once all 1000 are
        // taken, the chunk moves to in_flight_ and the count starts again from 0.
        entry.front_taken += sent->taken;
        entry.sent_offset += sent->taken;
        if (entry.has_pending() && entry.front_taken == entry.pending_send.front().size()) {
            // The connection refers to these bytes until they are acknowledged.
            hold_until_acked(id, std::move(entry.pending_send.front()), entry.sent_offset);
            entry.pending_send.pop_front();
            entry.front_taken = 0;
        }
        if (fin && sent->fin_taken && !entry.has_pending()) {
            entry.fin_requested = false;
            entry.fin_sent = true;
        }
        switch (sent->status) {
            case StreamWrite::Status::Written:
                // Nothing was taken, so another turn would repeat the same call without end.
                if (sent->taken == 0 && !sent->fin_taken) return {};
                break;
            case StreamWrite::Status::Blocked: return {};
            case StreamWrite::Status::Stopped: mark_write_stopped(entry); return {};
            case StreamWrite::Status::NotFound:
                fail_stream(id, common::IoError(common::IoErrorKind::BrokenPipe,
                                                "hysteria2 stream send failed: stream not found"));
                return {};
        }
    }
    return {};
}

// Pushes the whole session forward: pending data, then resets, then removal of finished streams,
// then the flush that puts it all into packets. A closed session is left alone and counts as
// success.
common::IoResult<void> Hysteria2Session::drive() {
    if (is_closed()) return {};
    // The ids are copied because send_pending can erase an entry, which would upset a loop over
    // the map itself. Each one is looked up again for the same reason.
    std::vector<std::int64_t> ids;
    ids.reserve(streams_.size());
    for (const auto& [id, entry] : streams_) ids.push_back(id);
    for (const std::int64_t id : ids) {
        if (client_->send_queue().is_full()) break;
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        if (auto sent = send_pending(id, *it->second); !sent) return sent;
    }
    for (const std::int64_t id : std::exchange(to_reset_, {})) client_->connection().reset_stream(id, 0);
    // Both directions ended: the entry goes, and the source sees the end after the marker.
    std::erase_if(streams_, [](const auto& item) {
        const Entry& e = *item.second;
        // Sent bytes may still lack an acknowledgment here. They live in in_flight_, not in the
        // entry, so removing the entry doesn't free them.
        const bool done = e.read_finished && e.fin_sent && !e.has_pending() && !e.fin_requested;
        if (done) e.pipe->close_sender();
        return done;
    });
    return client_->flush();
}

// Only says that trying again may help; a woken writer still has to test its own stream.
void Hysteria2Session::notify_all_stream_progress() {
    for (auto& [id, entry] : streams_) entry->pipe->notify_progress();
}

// Takes bytes from the front of the list and returns how many. 0 isn't an error: the caller keeps
// its bytes and tries again after the pipe reports progress.
common::IoResult<std::size_t> Hysteria2Session::write(std::int64_t id, zbytes::BytesList& list) {
    if (is_closed()) return common::io_fail(common::IoErrorKind::BrokenPipe, "hysteria2 session is closed");
    // Moves older data on first, so that the tests below see the current state.
    if (auto driven = drive(); !driven) return std::unexpected(std::move(driven.error()));
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::unexpected(stream_closed(id));
    Entry& entry = *it->second;
    if (entry.fin_sent || entry.write_stopped) return std::unexpected(write_side_closed(id));
    // A stream with a backlog takes nothing more, which bounds its memory and passes the slowness
    // back to the writer.
    if (entry.has_pending() || entry.fin_requested) return std::size_t{0};
    if (client_->send_queue().is_full()) {
        // Sending what is due may make room right away; a queue that is still full means waiting.
        if (auto due = client_->send_queue().send_due_quic_packets(client_->sink(), 4096); !due) {
            return std::unexpected(std::move(due.error()));
        }
        if (client_->send_queue().is_full()) return std::size_t{0};
    }
    const std::uint64_t capacity = client_->connection().stream_send_capacity(id);
    // With 300,000 bytes in the list and a send capacity of 100,000, it takes 100,000; with ample
    // capacity it takes 262,144.
    const std::size_t take = std::min<std::size_t>({list.len(), kMaxWriteChunk, static_cast<std::size_t>(capacity)});
    if (take == 0) return std::size_t{0};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(take);
    while (bytes.size() < take) {
        std::size_t n = 0;
        {
            auto front = list.front();  // a borrow: released before the list changes
            const auto slice = (*front)->as_slice().first(std::min(take - bytes.size(), (*front)->as_slice().size()));
            bytes.insert(bytes.end(), slice.begin(), slice.end());
            n = slice.size();
        }
        list.pop_front(n);
    }
    entry.pending_send.push_back(std::move(bytes));
    // This may fail the stream and destroy entry, so entry isn't used below. The bytes have left
    // the list by then, so take is still returned and the source learns of the failure through the
    // pipe.
    if (auto sent = send_pending(id, entry); !sent) return std::unexpected(std::move(sent.error()));
    if (auto driven = drive(); !driven) return std::unexpected(std::move(driven.error()));
    kick();
    return take;
}

// Makes the tests of write without taking data. The stopped side is tested first, because
// mark_write_stopped can set fin_sent too and the error should name the real cause.
common::IoResult<bool> Hysteria2Session::can_accept_stream_input(std::int64_t id) {
    if (is_closed()) return common::io_fail(common::IoErrorKind::BrokenPipe, "hysteria2 session is closed");
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::unexpected(stream_closed(id));
    Entry& entry = *it->second;
    if (entry.write_stopped) return std::unexpected(write_side_stopped(id));
    if (entry.fin_sent) return std::unexpected(write_side_closed(id));
    if (entry.has_pending() || entry.fin_requested) return false;
    if (client_->send_queue().is_full()) {
        if (auto due = client_->send_queue().send_due_quic_packets(client_->sink(), 4096); !due) {
            return std::unexpected(std::move(due.error()));
        }
        if (client_->send_queue().is_full()) return false;
    }
    return client_->connection().stream_send_capacity(id) > 0;
}

void Hysteria2Session::shutdown_stream(std::int64_t id, bool abortive) {
    auto it = streams_.find(id);
    if (it != streams_.end()) {
        Entry& entry = *it->second;
        // An abortive end drops unsent data and resets the stream at once. The pipe closes without
        // an end marker, so a reader gets an error once the queued items are read.
        if (abortive) {
            entry.pending_send.clear();
            entry.fin_requested = false;
            entry.pipe->close_sender();
            streams_.erase(it);
            client_->connection().reset_stream(id, 0);
        } else if (!entry.fin_sent && !entry.write_stopped) {
            // Also after the server ended its direction: the pending bytes and the end
            // still go out before the stream is reaped.
            entry.fin_requested = true;
        }
    }
    if (!is_closed()) {
        // A failed drive concerns the connection, not just this stream, so the whole session ends.
        if (auto driven = drive(); !driven) close_with_error(driven.error());
    }
    kick();
}

// The first call decides the error that the streams get; later calls return at once. It tests
// closed_ rather than is_closed, so that streams are also told when the connection ended by
// itself.
void Hysteria2Session::close_with_error(const common::IoError& error) {
    if (closed_) return;
    closed_ = true;
    // Moved out first, so the loop works on a map that nothing else can change.
    auto streams = std::exchange(streams_, {});
    for (auto& [id, entry] : streams) entry->deliver_error(error);
    // Woken tasks in open_stream find the session closed and return an error instead of waiting
    // for their time-out.
    for (const runtime::Waker& w : std::exchange(credit_waiters_, {})) w.wake();
    client_->socket().close();
    kick();
}

runtime::Poll<void> Hysteria2Session::poll_stream_credit(runtime::Context& cx) {
    // Closing counts as ready, so that open_stream looks again and reports it.
    if (is_closed()) return runtime::Poll<void>(runtime::ready);
    credit_waiters_.push_back(cx.waker);
    return runtime::pending;
}

runtime::Task<common::IoResult<Hysteria2StreamHandle>> Hysteria2Session::open_stream(std::string target) {
    auto request = encode_tcp_request(target);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Fixed once, before the loop, so repeated wake-ups don't extend the wait.
    const runtime::Time deadline = *runtime::Time::now().add_duration(kStreamCreditTimeout);
    std::int64_t id = -1;
    for (;;) {
        if (is_closed()) co_return common::io_fail(common::IoErrorKind::BrokenPipe, "hysteria2 session is closed");
        auto opened = client_->connection().open_bidi_stream();
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        if (*opened) {
            id = **opened;
            break;
        }
        // The server's stream limit: wait for credit, but not forever.
        const runtime::Duration left = deadline.duration_since_time(runtime::Time::now());
        if (left <= runtime::Duration::zero()) {
            co_return common::io_fail(common::IoErrorKind::TimedOut,
                                      "hysteria2 server allows no further streams (stream limit reached)");
        }
        auto credit = runtime::poll_fn<void>([this](runtime::Context& cx) { return poll_stream_credit(cx); });
        // The winner doesn't matter: the loop tries to open once more, and the deadline test above
        // decides on giving up.
        co_await runtime::select(credit, runtime::sleep(left));
    }
    auto entry = std::make_unique<Entry>();
    entry->pipe = std::make_shared<StreamPipe>();
    // As the first pending chunk the request goes out ahead of any data, and write accepts nothing
    // until QUIC has taken all of it.
    entry->pending_send.push_back(std::move(*request));
    // The handle needs its own reference, because drive may fail the stream and destroy the entry;
    // the error can then still be read from the pipe.
    auto pipe = entry->pipe;
    streams_[id] = std::move(entry);
    if (auto driven = drive(); !driven) co_return std::unexpected(std::move(driven.error()));
    kick();
    // The handle shares ownership of the session, so it stays alive while a stream uses it, even
    // after leaving the thread's list.
    co_return Hysteria2StreamHandle{shared_from_this(), std::move(pipe), id, client_->local_addr()};
}

// ---- sessions of this worker ----

namespace {

// Runs for the session's lifetime and holds a reference to it. Errors of the wait or the drive end
// the session for all its streams.
runtime::Task<void> session_event_loop(std::shared_ptr<Hysteria2Session> session) {
    while (!session->is_closed()) {
        auto kicked = runtime::poll_fn<void>([&](runtime::Context& cx) { return session->poll_kick(cx); });
        auto raced = co_await runtime::select(session->client().wait_for_io(), kicked);
        if (raced.index() == 1) {
            // A stage drove the session itself; only the wait is re-armed. Waking the stages
            // here would have them kick again at once.
            continue;
        }
        auto& step = std::get<0>(raced);
        if (!step) {
            if (!session->is_closed()) {
                LOG_WARN(kLogTarget, "hysteria2 session event loop failed: {}", step.error().to_string());
                session->close_with_error(step.error());
            }
            break;
        }
        // The packets just processed may have closed the connection, which the code after the loop
        // handles.
        if (session->is_closed()) break;
        if (auto driven = session->drive(); !driven) {
            LOG_WARN(kLogTarget, "hysteria2 session packet failed: {}", driven.error().to_string());
            session->close_with_error(driven.error());
            break;
        }
        // After the drive, so that woken writers find the space it has freed.
        session->notify_all_stream_progress();
    }
    // A connection that ended by itself (idle time-out, the server's close) must not leave its
    // streams waiting for bytes that never come.
    const auto& closing = session->client().connection().close_error();
    // Does nothing if the session was closed with an error before; otherwise the connection's own
    // reason is passed on when there is one.
    session->close_with_error(closing ? closing->copy() : session_closed());
    remove_thread_local_session(session->key(), session.get());
}

// The arguments are taken by value, because the spawned task may outlive the caller that gave up
// on it.
runtime::Task<void> resolve_task(std::string host, std::uint16_t port, std::shared_ptr<dns::Resolver> resolver,
                                 dns::ResolveSender sender) {
    co_await resolver->resolve(std::move(host), port, std::move(sender));
}

// connect is held by reference across waits, so the caller must keep it alive until the task ends.
runtime::Task<common::IoResult<runtime::SocketAddr>> resolve_server(const Hysteria2PendingConnect& connect) {
    const std::string host(connect.endpoint.server.view());
    const std::uint16_t port = connect.endpoint.port;
    // A literal address needs neither a resolver nor a wait.
    if (auto ip = dns::IpAddress::parse(host)) co_return dns::socket_address(*ip, port);
    if (!connect.resolver) co_return common::io_fail(common::IoErrorKind::NotFound, "no resolver for hysteria2 server");
    const runtime::Time start = runtime::Time::now();
    auto [tx, rx] = runtime::unbounded<dns::ResolveItem>();
    if (auto spawned = runtime::try_spawn(resolve_task(host, port, connect.resolver, std::move(tx))); !spawned) {
        co_return common::io_fail(common::IoErrorKind::Other, fmt::format("hysteria2 resolve {}:{} refused: {}", host,
                                                                          port, spawned.error().what()));
    }
    // Made once outside the loop, so answers that keep coming don't restart it.
    auto timeout = runtime::sleep(kResolveTimeout);
    std::optional<common::IoError> last;
    bool reported = false;
    for (;;) {
        auto raced = co_await runtime::select(rx.recv(), timeout);
        if (raced.index() == 1) {
            co_return common::io_fail(common::IoErrorKind::TimedOut,
                                      fmt::format("hysteria2 resolve {}:{} timed out after {}s", host, port,
                                                  kResolveTimeout.count()));
        }
        auto& item = std::get<0>(raced);
        // The resolver has dropped its sender and no answers are left.
        if (!item) break;
        // The observer hears of the first answer, good or bad, and just once. If an error comes at
        // 20 ms and an address at 50 ms, it is told 20 ms and the address is returned.
        if (!reported && connect.observer) {
            reported = true;
            const auto waited = runtime::Time::now().duration_since_time(start);
            connect.observer->on_dns_resolved(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
        }
        reported = true;
        // The first usable address wins. An error is merely remembered and returned if no address
        // follows.
        if (*item) co_return **item;
        last = std::move(item->error());
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return common::io_fail(common::IoErrorKind::NotFound,
                              fmt::format("no socket address resolved for {}:{}", host, port));
}

}  // namespace

runtime::Task<common::IoResult<Hysteria2StreamHandle>> open_hysteria2_stream(Hysteria2PendingConnect connect) {
    std::optional<std::string> bind_interface;
    if (auto name = runtime::default_socket_bind_interface()) bind_interface = *name;
    auto server = co_await resolve_server(connect);
    if (!server) co_return std::unexpected(std::move(server.error()));
    // The bind interface and the resolved address are part of the key, so a change of either leads
    // to a new session instead of reusing one on the old path.
    Hysteria2SessionKey key{connect.endpoint, bind_interface, *server};

    std::shared_ptr<Hysteria2Session> session;
    if (auto it = std::find_if(t_sessions.begin(), t_sessions.end(), [&](const auto& s) { return s.key == key; });
        it != t_sessions.end()) {
        // A closed session can still be listed, because its event loop removes it only when it
        // next runs.
        if (!it->session->is_closed()) {
            session = it->session;
        } else {
            t_sessions.erase(it);
        }
    }
    if (!session) {
        auto client = QuicClient::open(connect.endpoint, *server);
        if (!client) co_return std::unexpected(std::move(client.error()));
        auto created = std::make_shared<Hysteria2Session>(key, std::move(*client));
        // The session is listed only after it has authenticated, so other callers can't pick up
        // one that isn't ready.
        if (auto established = co_await created->establish(); !established) {
            co_return std::unexpected(std::move(established.error()));
        }
        // A full task table refuses the session, not the process.
        if (auto spawned = runtime::try_spawn(session_event_loop(created)); !spawned) {
            auto refused = common::io_fail(common::IoErrorKind::Other,
                                           fmt::format("hysteria2 session refused: {}", spawned.error().what()));
            created->close_with_error(refused.error());
            co_return refused;
        }
        // While this task waited in establish, another one may have stored a session under the
        // same key. Its slot is replaced, but its event loop and handles keep it alive for its own
        // streams.
        std::erase_if(t_sessions, [&](const SessionSlot& slot) { return slot.key == key; });
        t_sessions.push_back(SessionSlot{key, created});
        session = std::move(created);
    }
    co_return co_await session->open_stream(connect.target.to_string());
}

// Closes the calling thread's sessions only. The list is emptied first, so the loop doesn't depend
// on a list that others change.
void close_hysteria2_sessions() {
    auto sessions = std::exchange(t_sessions, {});
    for (SessionSlot& slot : sessions) slot.session->close_with_error(session_closed());
}

// Counts the calling thread's list, including closed sessions not yet removed.
std::size_t hysteria2_session_count() { return t_sessions.size(); }

}  // namespace net::hysteria2
