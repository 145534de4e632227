#pragma once
// Hysteria2 sessions: one authenticated QUIC connection per (endpoint, upstream interface,
// resolved server address) and worker thread, shared by every TCP connection of that worker
// that goes there. Each TCP connection is one bidirectional stream; its bytes reach the
// connection's stages through a `StreamPipe`. Everything here lives on one worker thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "dns/resolver/resolver.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/hysteria2/quic_client.hpp"
#include "net/hysteria2/tcp_framing.hpp"
#include "net/tcp/connector_gate.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace net::hysteria2 {

struct StreamEnd {};
using StreamItem = std::variant<std::vector<std::uint8_t>, common::IoError, StreamEnd>;

// What the session hands a stream's two stages: received items for the source, and a
// coalesced "something changed" flag for the sink. The session drops its side
// (`close_sender`) when it forgets the stream.
class StreamPipe {
public:
    void push(StreamItem item);
    // Received bytes: appended to the last item while it holds bytes and has room, so that
    // a bulk download reaches the source in large pieces rather than one per datagram.
    void push_bytes(std::span<const std::uint8_t> bytes);
    // A byte item the reader has finished with, kept for the next `push_bytes`: a bulk
    // download then reuses a few warm buffers instead of allocating (and faulting in) a
    // fresh one per 64 KiB.
    void recycle(std::vector<std::uint8_t> buffer);
    void notify_progress();
    void close_sender();
    bool sender_closed() const noexcept { return sender_closed_; }

    // The next item; pending while none; BrokenPipe "hysteria2 stream progress channel
    // closed: SendClosed" once the session dropped the stream and nothing is left.
    runtime::Poll<common::IoResult<StreamItem>> poll_item(runtime::Context& cx);
    // Ready once progress was noted since the last wait; the same error when dropped.
    runtime::Poll<common::IoResult<void>> poll_progress(runtime::Context& cx);

private:
    std::deque<StreamItem> items_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::optional<runtime::Waker> reader_;
    std::optional<runtime::Waker> writer_;
    bool progress_ = false;
    bool sender_closed_ = false;
};

struct Hysteria2SessionKey {
    Hysteria2Endpoint endpoint;
    std::optional<std::string> bind_interface;
    runtime::SocketAddr server;
    bool operator==(const Hysteria2SessionKey&) const = default;
};

class Hysteria2Session;

// One opened stream: its id, the pipe and the session that carries it.
struct Hysteria2StreamHandle {
    std::shared_ptr<Hysteria2Session> session;
    std::shared_ptr<StreamPipe> pipe;
    std::int64_t stream_id = -1;
    runtime::SocketAddr local_addr;
};

class Hysteria2Session final : public QuicStreamHandler, public std::enable_shared_from_this<Hysteria2Session> {
public:
    Hysteria2Session(Hysteria2SessionKey key, std::unique_ptr<QuicClient> client);
    ~Hysteria2Session() override;

    // Drives the handshake, checks the pin, authenticates over HTTP/3.
    runtime::Task<common::IoResult<void>> establish();
    // Opens the next stream with the TCP request for `target` queued; waits (at most 10 s)
    // while the server's stream limit leaves no id.
    runtime::Task<common::IoResult<Hysteria2StreamHandle>> open_stream(std::string target);

    bool is_closed() const noexcept;
    const Hysteria2SessionKey& key() const noexcept { return key_; }
    QuicClient& client() noexcept { return *client_; }

    // Moves stream bytes into QUIC and flushes packets.
    common::IoResult<void> drive();
    // Tells every stream's sink that something changed.
    void notify_all_stream_progress();
    // Lets the event loop re-arm its wait after stages changed what QUIC wants.
    void kick();

    // The sink's operations on its stream.
    common::IoResult<std::size_t> write(std::int64_t id, zbytes::BytesList& list);
    common::IoResult<bool> can_accept_stream_input(std::int64_t id);
    void shutdown_stream(std::int64_t id, bool abortive);

    void close_with_error(const common::IoError& error);

    // QuicStreamHandler
    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
    void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) override;
    void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) override;
    void on_stream_reset(std::int64_t id, std::uint64_t code) override;
    void on_stream_stop_sending(std::int64_t id, std::uint64_t code) override;
    void on_extend_max_local_streams_bidi(std::uint64_t max_streams) override;

    // The event loop's wake-ups: ready when kicked or closed.
    runtime::Poll<void> poll_kick(runtime::Context& cx);

private:
    struct Entry;
    struct Auth;
    common::IoResult<void> send_pending(std::int64_t id, Entry& entry);
    void mark_write_stopped(Entry& entry);
    void fail_stream(std::int64_t id, const common::IoError& error);
    void hold_until_acked(std::int64_t id, std::vector<std::uint8_t> bytes, std::uint64_t end_offset);
    common::IoResult<void> pump_auth();
    runtime::Poll<void> poll_stream_credit(runtime::Context& cx);

    Hysteria2SessionKey key_;
    // Sent bytes the connection still refers to, by stream: released on acknowledgment or
    // when the stream closes. Declared before the client so that they outlive it.
    std::unordered_map<std::int64_t, std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> in_flight_;
    std::unique_ptr<QuicClient> client_;
    std::unordered_map<std::int64_t, std::unique_ptr<Entry>> streams_;
    std::vector<std::int64_t> to_reset_;
    std::unique_ptr<Auth> auth_;
    std::optional<runtime::Waker> loop_waker_;
    std::vector<runtime::Waker> credit_waiters_;
    bool kicked_ = false;
    bool closed_ = false;
};

// Resolves the server, finds or creates this worker's session for it and opens a stream.
struct Hysteria2PendingConnect {
    Hysteria2Endpoint endpoint;
    runtime::ConnectAddr target;
    std::shared_ptr<dns::Resolver> resolver;
    std::shared_ptr<connector_gate::ConnectorObserver> observer;
};
runtime::Task<common::IoResult<Hysteria2StreamHandle>> open_hysteria2_stream(Hysteria2PendingConnect connect);

// Closes every session of the calling worker: their streams get ConnectionAborted
// "hysteria2 session closed".
void close_hysteria2_sessions();
// How many sessions the calling worker holds.
std::size_t hysteria2_session_count();

}  // namespace net::hysteria2
