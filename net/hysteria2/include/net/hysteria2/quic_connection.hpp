#pragma once
// One QUIC client connection (ngtcp2 with GnuTLS): packet protection, TLS handshake,
// recovery and flow control live inside; this class feeds it datagrams, pulls datagrams out
// for the send queue, and reports stream events to the layer above. Used only on the
// thread that created it.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/hysteria2/quic_config.hpp"
#include "net/hysteria2/send_queue.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/time.hpp"

namespace net::hysteria2 {

// Stream events for the layer above (sessions with their streams). Received data is credited
// back to the peer's flow control as soon as it is handed over: the receiver keeps it.
class QuicStreamHandler {
public:
    virtual ~QuicStreamHandler() = default;
    virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) = 0;
    // Bytes [offset, offset + len) of the stream were acknowledged; they may be released.
    virtual void on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) = 0;
    virtual void on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error_code) = 0;
    virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) = 0;
    virtual void on_stream_stop_sending(std::int64_t stream_id, std::uint64_t app_error_code) = 0;
    virtual void on_extend_max_local_streams_bidi(std::uint64_t max_streams) = 0;
};

std::uint64_t quic_timestamp(runtime::Time time) noexcept;

// What handing stream bytes to the connection did.
struct StreamWrite {
    enum class Status {
        Written,   // a datagram may have been written; `taken` bytes (and maybe the end) went in
        Blocked,   // flow control leaves no room now
        Stopped,   // the peer stopped the stream's sending side, or it already ended
        NotFound,  // the connection knows no such stream (closed)
    };
    Status status = Status::Written;
    std::optional<GeneratedDatagram> datagram;
    std::size_t taken = 0;
    bool fin_taken = false;
};

// The highest pacing rate and send quantum the library has paced this connection with.
struct PacingPeaks {
    double fastest_bytes_per_ns = 0;
    std::size_t largest_quantum = 0;
};

class QuicClientConnection final : public QuicPacketSource {
public:
    // `server_name` is sent as SNI (unless it is an IP address) and, with verification on,
    // checked against the certificate.
    static common::IoResult<std::unique_ptr<QuicClientConnection>> create(const QuicConfig& config,
                                                                         std::string_view server_name,
                                                                         std::span<const std::uint8_t> scid,
                                                                         const runtime::SocketAddr& local,
                                                                         const runtime::SocketAddr& remote,
                                                                         runtime::Time now);
    ~QuicClientConnection() override;
    QuicClientConnection(const QuicClientConnection&) = delete;
    QuicClientConnection& operator=(const QuicClientConnection&) = delete;

    void set_stream_handler(QuicStreamHandler* handler) noexcept { handler_ = handler; }

    bool handshake_completed() const noexcept;
    // Closed after a fatal error, or closing or draining.
    bool is_closed() const noexcept;
    // The error that closed the connection, if one did.
    const std::optional<common::IoError>& close_error() const noexcept { return close_error_; }

    bool is_closed_or_draining() const override { return is_closed(); }
    std::size_t next_datagram_capacity() const override;
    common::IoResult<std::optional<GeneratedDatagram>> write_datagram(std::span<std::uint8_t> buffer,
                                                                   runtime::Time now) override;
    // The library's send quantum in datagrams (at most one segmentation-offload send); with
    // pacing off, that most.
    std::size_t burst_datagrams() const override;
    // Tells the library's pacer that a burst of `bytes` left `now`: it writes nothing more
    // (but acknowledgments) until the next send time, which `expiry` then includes.
    void burst_written(runtime::Time now, std::size_t bytes) override;
    const PacingPeaks& pacing_peaks() const noexcept { return pacing_peaks_; }

    // Opens the next client bidirectional stream; none while the server's stream limit is
    // reached (wait for `on_extend_max_local_streams_bidi`).
    common::IoResult<std::optional<std::int64_t>> open_bidi_stream();
    // The same for a unidirectional stream (HTTP/3 control and QPACK streams).
    common::IoResult<std::optional<std::int64_t>> open_uni_stream();
    // Writes one datagram carrying bytes of `data` (and the end when `fin` and every byte
    // fits). The connection refers to the bytes until they are acknowledged
    // (`on_stream_acked`): the caller keeps them alive until then.
    common::IoResult<StreamWrite> write_stream(std::span<std::uint8_t> buffer, std::int64_t stream_id,
                                               std::span<const std::uint8_t> data, bool fin, runtime::Time now);
    // Resets the stream's sending side with `app_error_code`.
    void reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);
    // How many bytes the stream may send now (flow control of stream and connection).
    std::uint64_t stream_send_capacity(std::int64_t stream_id) const;

    // One received datagram from `remote` to `local`.
    common::IoResult<void> receive(std::span<const std::uint8_t> datagram, const runtime::SocketAddr& local,
                                   const runtime::SocketAddr& remote, runtime::Time now);
    // When the connection's own timer (loss detection, idle, pacing) fires; none if unset.
    std::optional<runtime::Time> expiry() const noexcept;
    common::IoResult<void> handle_expiry(runtime::Time now);

    // The server's leaf certificate in DER form; none before the handshake or without one.
    std::optional<std::vector<std::uint8_t>> peer_certificate_der() const;

    const runtime::SocketAddr& local_addr() const noexcept { return local_; }
    const runtime::SocketAddr& remote_addr() const noexcept { return remote_; }
    ngtcp2_conn* raw() const noexcept { return conn_; }

private:
    QuicClientConnection() = default;
    common::IoError fail(int liberr);

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
    static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                           std::uint64_t len, void* user, void* stream_user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                               void* user, void* stream_user);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size, std::uint64_t code,
                               void* user, void* stream_user);
    static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user,
                                      void* stream_user);
    static int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user);
    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
    static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                        void* user);

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::string server_name_;
    runtime::SocketAddr local_;
    runtime::SocketAddr remote_;
    QuicStreamHandler* handler_ = nullptr;
    bool fatal_ = false;
    bool pacing_ = true;
    // When the pacer's schedule lets the next burst go. The library lets a burst leave up to
    // a millisecond before its time; counting each burst from the end of the last one rather
    // than from when it was written keeps that lead from adding up, burst after burst.
    runtime::Time paced_until_{};
    PacingPeaks pacing_peaks_;
    std::optional<common::IoError> close_error_;
};

// The server certificate pin: SHA-256 of the leaf in 64 lower-case hex digits, compared
// with the pin after dropping tabs, line breaks, spaces, "-" and ":" and lower-casing A-Z.
// Checked whether or not verification is on.
common::IoResult<void> verify_certificate_pin(const QuicClientConnection& connection,
                                              const std::optional<SharedText>& pin_sha256);
std::string normalize_certificate_pin(std::string_view pin);

}  // namespace net::hysteria2
