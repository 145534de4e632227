/*
 * Wraps one ngtcp2 client connection and its GnuTLS session: stream bytes and timers become
 * datagrams, and received datagrams become calls on a `QuicStreamHandler`. `create` ties the two
 * libraries together and registers static callbacks that find the object through ngtcp2's user
 * pointer. The owner then feeds `receive`, calls `handle_expiry` once `expiry` has passed, and
 * after either asks for output with `write_datagram` or `write_stream`, reporting each burst to
 * `burst_written`. No socket is touched here. Errors that end the connection set `fatal_`, which
 * `is_closed` reports from then on.
 */
#include "net/hysteria2/quic_connection.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/hysteria2/quic_library.hpp"

namespace net::hysteria2 {
namespace {

// TLS 1.3 only, with the ciphers and groups QUIC may use; no middlebox compatibility mode.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Has to fill all `len` bytes, because `on_rand` can't report a failure to ngtcp2. A short read
// continues at `filled`; after an error, an interrupted call included, GnuTLS supplies just the
// bytes still lacking.
void fill_random(std::uint8_t* dest, std::size_t len) {
    std::size_t filled = 0;
    while (filled < len) {
        ssize_t got = getrandom(dest + filled, len - filled, 0);
        if (got <= 0) {
            // The kernel's pool does not fail after boot; GnuTLS's generator is the fallback.
            (void)quic().gnutls_rnd(GNUTLS_RND_RANDOM, dest + filled, len - filled);
            return;
        }
        filled += static_cast<std::size_t>(got);
    }
}

// The name is copied because inet_pton needs a terminated string. `::1` counts as a literal,
// `[::1]` doesn't.
bool is_ip_literal(std::string_view name) {
    std::string text(name);
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The ngtcp2_addr made here only points into `storage`, so the object has to outlive each library
// call that gets the address.
struct AddrStorage {
    sockaddr_storage storage{};
    socklen_t len = 0;
    explicit AddrStorage(const runtime::SocketAddr& addr) { len = addr.to_sockaddr(storage); }
    ngtcp2_addr as_ngtcp2() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
};

QuicClientConnection* self(void* user) { return static_cast<QuicClientConnection*>(user); }

}  // namespace

// ngtcp2 expects nanoseconds from one steady clock, so all times passed to a connection must come
// from the same source. `expiry` converts the other way.
std::uint64_t quic_timestamp(runtime::Time time) noexcept {
    return static_cast<std::uint64_t>(time.as_duration().count());
}

// ngtcp2's TLS helpers start from the GnuTLS session, whose pointer `create` sets to `conn_ref_`,
// and get to the connection through this. `conn_` is read at the time of the call, so `conn_ref_`
// can be filled in before the connection exists.
ngtcp2_conn* QuicClientConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicClientConnection*>(ref->user_data)->conn_;
}

void QuicClientConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    fill_random(dest, len);
}

// Supplies another id for the server to address this client by, with the token for a stateless
// reset. Neither is recorded here: the library matches incoming packets to its ids itself.
int QuicClientConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                                   std::size_t len, void*) {
    std::uint8_t data[NGTCP2_MAX_CIDLEN];
    fill_random(data, std::min<std::size_t>(len, sizeof(data)));
    quic().ngtcp2_cid_init(cid, data, std::min<std::size_t>(len, sizeof(data)));
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Runs inside `receive`. The span is valid only during the call, so the handler must copy what it
// wants to keep; ngtcp2 also forbids writing packets from a callback, so replies have to wait
// until `receive` has returned. With no handler set the bytes are dropped but still credited.
int QuicClientConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                              std::uint64_t, const std::uint8_t* data, std::size_t len, void* user,
                                              void*) {
    if (QuicStreamHandler* handler = self(user)->handler_) {
        handler->on_stream_data(stream_id, std::span<const std::uint8_t>(data, len),
                                (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    // Received bytes count against both the stream's window and the connection's. If only the
    // stream's were extended, all streams would stall once the connection's limit was used up.
    quic().ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
    quic().ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
}

// Reports the acknowledged range from `offset` to `offset + len`. Until then the library may need
// the bytes again for a retransmission, so this is the sign that their buffer can be released.
int QuicClientConnection::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                                      std::uint64_t len, void* user, void*) {
    if (QuicStreamHandler* handler = self(user)->handler_) handler->on_stream_acked(stream_id, offset, len);
    return 0;
}

// `code` is an application code only when the flag says so. Otherwise the handler gets none, which
// keeps a plain close apart from a close with code 0.
int QuicClientConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                          std::uint64_t code, void* user, void*) {
    if (QuicStreamHandler* handler = self(user)->handler_) {
        std::optional<std::uint64_t> app_code;
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app_code = code;
        handler->on_stream_close(stream_id, app_code);
    }
    return 0;
}

// The server has abandoned its sending direction. Ours may still be open, so this is not the end
// of the stream, which `on_stream_close` reports.
int QuicClientConnection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                                          void* user, void*) {
    if (QuicStreamHandler* handler = self(user)->handler_) handler->on_stream_reset(stream_id, code);
    return 0;
}

// The opposite direction: the server no longer wants our bytes. Later writes to the stream can
// then come back from `write_stream` as Stopped.
int QuicClientConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code,
                                                 void* user, void*) {
    if (QuicStreamHandler* handler = self(user)->handler_) handler->on_stream_stop_sending(stream_id, code);
    return 0;
}

// `max_streams` is the total that may be opened over the connection's life, not the number free
// now. It is the cue to try again after `open_bidi_stream` returned none.
int QuicClientConnection::on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
    if (QuicStreamHandler* handler = self(user)->handler_) handler->on_extend_max_local_streams_bidi(max_streams);
    return 0;
}

// Builds the TLS session first, then the ngtcp2 connection, then links them. An early return
// destroys `out`, and its destructor frees whatever is not null, which is why the pointers are set
// back to null when their creation fails.
common::IoResult<std::unique_ptr<QuicClientConnection>> QuicClientConnection::create(
    const QuicConfig& config, std::string_view server_name, std::span<const std::uint8_t> scid,
    const runtime::SocketAddr& local, const runtime::SocketAddr& remote, runtime::Time now) {
    std::unique_ptr<QuicClientConnection> out(new QuicClientConnection());
    out->local_ = local;
    out->remote_ = remote;
    // A GnuTLS session only refers to its credentials, so the connection keeps a share of them for
    // as long as the session lives.
    out->credentials_ = config.credentials;
    out->pacing_ = config.tuning.pacing;

    if (int rv = quic().gnutls_init(&out->session_, GNUTLS_CLIENT); rv != GNUTLS_E_SUCCESS) {
        out->session_ = nullptr;
        return std::unexpected(quic_tls_error(rv));
    }
    gnutls_session_t session = out->session_;
    if (quic().ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        return common::io_fail(common::IoErrorKind::Other, "quic: configuring the TLS session failed");
    }
    if (int rv = quic().gnutls_priority_set_direct(session, kTlsPriority, nullptr); rv != GNUTLS_E_SUCCESS) {
        return std::unexpected(quic_tls_error(rv));
    }
    if (int rv = quic().gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, out->credentials_.get());
        rv != GNUTLS_E_SUCCESS) {
        return std::unexpected(quic_tls_error(rv));
    }
    std::vector<gnutls_datum_t> alpn;
    for (const std::string& protocol : config.alpn) {
        alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                                      static_cast<unsigned>(protocol.size())});
    }
    // MANDATORY makes the handshake fail when the server supports none of these protocols, instead
    // of going on without one.
    if (int rv = quic().gnutls_alpn_set_protocols(session, alpn.data(), static_cast<unsigned>(alpn.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv != GNUTLS_E_SUCCESS) {
        return std::unexpected(quic_tls_error(rv));
    }
    // GnuTLS keeps a pointer to the name it verifies against.
    out->server_name_ = std::string(server_name);
    const std::string& name = out->server_name_;
    // The server name extension carries DNS names only, so an IP address is not sent. It is still
    // passed to the certificate check below.
    if (!name.empty() && !is_ip_literal(name)) {
        if (int rv = quic().gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
            rv != GNUTLS_E_SUCCESS) {
            return std::unexpected(quic_tls_error(rv));
        }
    }
    // With a null name the certificate chain is verified but no host name is compared. When
    // `verify_peer` is off, no check is set up at all.
    if (config.verify_peer) quic().gnutls_session_set_verify_cert(session, name.empty() ? nullptr : name.c_str(), 0);

    // GnuTLS keeps the pointer to `conn_ref_`, and `conn_ref_` points back to the object, so the
    // object must not move; holding it in a unique_ptr keeps its address fixed.
    out->conn_ref_.get_conn = &QuicClientConnection::get_conn;
    out->conn_ref_.user_data = out.get();
    quic().gnutls_session_set_ptr(session, &out->conn_ref_);

    // The cryptographic steps go to ngtcp2's ready-made helpers. Only randomness, new connection
    // ids and the stream events come to this class.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = quic().ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = quic().ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = quic().ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = quic().ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = quic().ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = quic().ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = quic().ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = quic().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = quic().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = quic().ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = quic().ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &QuicClientConnection::on_rand;
    callbacks.get_new_connection_id = &QuicClientConnection::on_get_new_connection_id;
    callbacks.recv_stream_data = &QuicClientConnection::on_recv_stream_data;
    callbacks.acked_stream_data_offset = &QuicClientConnection::on_acked_stream_data_offset;
    callbacks.stream_close = &QuicClientConnection::on_stream_close;
    callbacks.stream_reset = &QuicClientConnection::on_stream_reset;
    callbacks.stream_stop_sending = &QuicClientConnection::on_stream_stop_sending;
    callbacks.extend_max_local_streams_bidi = &QuicClientConnection::on_extend_max_local_streams_bidi;

    // The destination id of the first Initial is ours to pick; the server replaces it.
    std::uint8_t dcid_bytes[18];
    // The keys of the first packets are derived from this id, and QUIC requires it to be
    // unpredictable and at least 8 bytes long.
    fill_random(dcid_bytes, sizeof(dcid_bytes));
    ngtcp2_cid dcid;
    quic().ngtcp2_cid_init(&dcid, dcid_bytes, sizeof(dcid_bytes));
    ngtcp2_cid source_cid;
    quic().ngtcp2_cid_init(&source_cid, scid.data(), std::min<std::size_t>(scid.size(), NGTCP2_MAX_CIDLEN));

    // Copied because the start time belongs to this connection alone; `config` may serve others.
    ngtcp2_settings settings = config.settings;
    settings.initial_ts = quic_timestamp(now);
    ngtcp2_transport_params params = config.params;

    AddrStorage local_storage(local);
    AddrStorage remote_storage(remote);
    ngtcp2_path path{local_storage.as_ngtcp2(), remote_storage.as_ngtcp2(), nullptr};
    // The last argument is the user pointer that the callbacks get back and `self` casts.
    if (int rv = quic().ngtcp2_conn_client_new(&out->conn_, &dcid, &source_cid, &path, config.version, &callbacks,
                                        &settings, &params, nullptr, out.get());
        rv != 0) {
        out->conn_ = nullptr;
        return std::unexpected(quic_error(rv));
    }
    // The crypto helpers fetch the TLS session from the connection, so this link must exist before
    // the first packet is written or read.
    quic().ngtcp2_conn_set_tls_native_handle(out->conn_, session);
    return out;
}

// The connection goes first, as it holds a reference to the TLS session. Nothing is sent from
// here, so the server isn't told.
QuicClientConnection::~QuicClientConnection() {
    if (conn_ != nullptr) quic().ngtcp2_conn_del(conn_);
    if (session_ != nullptr) quic().gnutls_deinit(session_);
}

// Turns an ngtcp2 code into an error and decides whether the connection is over. The first fatal
// error stays in `close_error_`; later ones are returned but don't replace it. With `fatal_`
// already set, any code counts as fatal, which `receive` uses to have its error recorded whatever
// the code is.
common::IoError QuicClientConnection::fail(int liberr) {
    common::IoError error = quic_error(liberr);
    if (fatal_ || quic().ngtcp2_err_is_fatal(liberr) || liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING ||
        liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_DROP_CONN) {
        fatal_ = true;
        if (!close_error_) close_error_ = error.copy();
    }
    return error;
}

bool QuicClientConnection::handshake_completed() const noexcept {
    return quic().ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

// `fatal_` covers endings for which ngtcp2 shows no closing or draining period, such as an idle
// time-out.
bool QuicClientConnection::is_closed() const noexcept {
    return fatal_ || quic().ngtcp2_conn_is_in_closing_period(conn_) != 0 || quic().ngtcp2_conn_is_in_draining_period(conn_) != 0;
}

// The size is fixed until the handshake completes. After that the library's current payload limit
// applies, capped so that callers' buffers have a known upper bound.
std::size_t QuicClientConnection::next_datagram_capacity() const {
    if (!handshake_completed()) return kHandshakeDatagramSize;
    return std::min(quic().ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxDatagramBuffer);
}

// The library's send quantum in whole datagrams: 15,000 bytes at 1,400 each give 10 before the
// clamp. A quantum smaller than one datagram still gives 1, or nothing could be sent, and the size
// is kept above zero for the division.
std::size_t QuicClientConnection::burst_datagrams() const {
    if (!pacing_) return kMaxBurstDatagrams;
    const std::size_t size = std::max<std::size_t>(next_datagram_capacity(), 1);
    return std::clamp<std::size_t>(quic().ngtcp2_conn_get_send_quantum(conn_) / size, 1, kMaxBurstDatagrams);
}

// To be called once after each burst and before the next write: it sets the time before which
// ngtcp2 writes no further paced packet. Without the call the next burst would follow at once.
void QuicClientConnection::burst_written(runtime::Time now, std::size_t bytes) {
    if (!pacing_) return;
    ngtcp2_conn_stat stat{};
    quic().ngtcp2_conn_get_conn_stat_versioned(conn_, NGTCP2_CONN_STAT_VERSION, &stat);
    // The library's own rate: its congestion controller's, else the window over the smoothed
    // round trip with a quarter more, as it computes it itself.
    double bytes_per_ns = stat.pacing_rate;
    // The negated test also catches a rate that is not a number. With a window of 120,000 bytes
    // and a round trip of 50 ms the rate is 0.003 bytes per ns, so a burst of 12,000 bytes takes 4
    // ms.
    if (!(bytes_per_ns > 0)) {
        const double rtt = static_cast<double>(std::max<ngtcp2_duration>(stat.smoothed_rtt, 1));
        bytes_per_ns = static_cast<double>(stat.cwnd) * 1.25 / rtt;
    }
    pacing_peaks_.fastest_bytes_per_ns = std::max(pacing_peaks_.fastest_bytes_per_ns, bytes_per_ns);
    pacing_peaks_.largest_quantum =
        std::max(pacing_peaks_.largest_quantum, quic().ngtcp2_conn_get_send_quantum(conn_));
    // Counts from the end of the previous burst's interval when that is still ahead, so an early
    // burst doesn't gain rate. With intervals of 4 ms, bursts reported at 0 and 1 ms move
    // `paced_until_` to 4 and then 8 ms, not 5.
    const runtime::Time from = std::max(now, paced_until_);
    quic().ngtcp2_conn_update_pkt_tx_time(conn_, quic_timestamp(from));
    // A burst never spans more than a round trip at the library's rate; the cap only keeps a
    // degenerate rate from overflowing the conversion.
    const double interval_ns = std::min(static_cast<double>(bytes) / bytes_per_ns, 1e9);
    const auto interval = runtime::Duration(static_cast<std::int64_t>(interval_ns));
    paced_until_ = from.add_duration(interval).value_or(from);
}

// Writes one packet of what the library itself has pending, such as handshake data,
// acknowledgments or retransmissions. An empty result is no error: there is nothing to send, or
// nothing may be sent yet.
common::IoResult<std::optional<GeneratedDatagram>> QuicClientConnection::write_datagram(std::span<std::uint8_t> buffer,
                                                                                      runtime::Time now) {
    ngtcp2_path_storage ps;
    quic().ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = quic().ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buffer.data(), buffer.size(), quic_timestamp(now));
    if (n < 0) return std::unexpected(fail(static_cast<int>(n)));
    if (n == 0) return std::optional<GeneratedDatagram>();
    // The library paces inside (after a burst it writes nothing before the next allowed
    // time), so what it writes is meant for now.
    GeneratedDatagram datagram;
    datagram.len = static_cast<std::size_t>(n);
    datagram.send_time = now;
    auto destination = runtime::SocketAddr::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen);
    auto source = runtime::SocketAddr::from_sockaddr(ps.path.local.addr, ps.path.local.addrlen);
    // When the library's path can't be converted, the addresses given to `create` are used.
    datagram.destination = destination.value_or(remote_);
    datagram.source = source.value_or(local_);
    return datagram;
}

common::IoResult<std::optional<std::int64_t>> QuicClientConnection::open_bidi_stream() {
    std::int64_t id = -1;
    int rv = quic().ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // Reaching the server's stream limit is temporary, so it doesn't go through `fail` and the
    // connection stays usable.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>();
    if (rv != 0) return std::unexpected(fail(rv));
    return std::optional<std::int64_t>(id);
}

// Works like `open_bidi_stream` but against the separate limit for one-way streams. `create`
// registers no callback for a rise of that limit.
common::IoResult<std::optional<std::int64_t>> QuicClientConnection::open_uni_stream() {
    std::int64_t id = -1;
    int rv = quic().ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>();
    if (rv != 0) return std::unexpected(fail(rv));
    return std::optional<std::int64_t>(id);
}

// Fills one datagram with as much of `data` as fits, along with anything else the library has
// pending. A datagram may therefore come out with `taken` at 0. ngtcp2 keeps pointing at the bytes
// it took, so they must stay at the same address, unchanged, until `on_stream_acked` covers them.
common::IoResult<StreamWrite> QuicClientConnection::write_stream(std::span<std::uint8_t> buffer,
                                                                 std::int64_t stream_id,
                                                                 std::span<const std::uint8_t> data, bool fin,
                                                                 runtime::Time now) {
    ngtcp2_path_storage ps;
    quic().ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
    ngtcp2_ssize taken = -1;
    const std::uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    ngtcp2_ssize n = quic().ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &taken, flags,
                                               stream_id, data.empty() ? nullptr : &vec, data.empty() ? 0 : 1,
                                               quic_timestamp(now));
    StreamWrite out;
    if (n < 0) {
        // These outcomes concern this stream or its flow control, so they become statuses and
        // leave `fatal_` alone. Other codes go through `fail`, which may end the connection.
        switch (n) {
            case NGTCP2_ERR_STREAM_DATA_BLOCKED: out.status = StreamWrite::Status::Blocked; return out;
            case NGTCP2_ERR_STREAM_SHUT_WR: out.status = StreamWrite::Status::Stopped; return out;
            case NGTCP2_ERR_STREAM_NOT_FOUND: out.status = StreamWrite::Status::NotFound; return out;
            default: return std::unexpected(fail(static_cast<int>(n)));
        }
    }
    if (taken > 0) out.taken = static_cast<std::size_t>(taken);
    // ngtcp2 leaves `taken` at -1 when no stream frame was written and sets 0 for an empty frame,
    // which is how a lone fin is known to have gone out. With data, the fin goes only with the
    // last byte: 800 taken of 1,000 leaves it false.
    out.fin_taken = fin && taken >= 0 && out.taken == data.size();
    if (n > 0) {
        GeneratedDatagram datagram;
        datagram.len = static_cast<std::size_t>(n);
        datagram.send_time = now;
        datagram.destination =
            runtime::SocketAddr::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen).value_or(remote_);
        datagram.source = runtime::SocketAddr::from_sockaddr(ps.path.local.addr, ps.path.local.addrlen).value_or(local_);
        out.datagram = datagram;
    }
    return out;
}

// Gives up our sending direction only; the server's stays open. The reset is just queued here and
// leaves with the next datagram written, so a flush has to follow.
void QuicClientConnection::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
    (void)quic().ngtcp2_conn_shutdown_stream_write(conn_, stream_id, app_error_code);
}

// The smaller window decides: 50,000 bytes left on the stream and 20,000 on the connection give
// 20,000. Congestion isn't counted, so a write within this amount may still take nothing.
std::uint64_t QuicClientConnection::stream_send_capacity(std::int64_t stream_id) const {
    return std::min(quic().ngtcp2_conn_get_max_stream_data_left(conn_, stream_id), quic().ngtcp2_conn_get_max_data_left(conn_));
}

// The stream callbacks run before this returns. Acknowledgments are only prepared, so the caller
// has to write datagrams afterwards. Both addresses must match the connection's path as ngtcp2
// knows it, since a different one is treated as a change of path.
common::IoResult<void> QuicClientConnection::receive(std::span<const std::uint8_t> datagram,
                                                     const runtime::SocketAddr& local,
                                                     const runtime::SocketAddr& remote, runtime::Time now) {
    AddrStorage local_storage(local);
    AddrStorage remote_storage(remote);
    ngtcp2_path path{local_storage.as_ngtcp2(), remote_storage.as_ngtcp2(), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = quic().ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), quic_timestamp(now));
    if (rv == NGTCP2_ERR_DRAINING) {
        // The server closed the connection: it is over, but that is not a receive failure.
        fatal_ = true;
        return {};
    }
    if (rv != 0) {
        // Every receive error ends the connection (draining, a failed handshake, a protocol
        // violation).
        fatal_ = true;
        // ngtcp2 reports a rejected certificate only as a failed handshake. The session's status
        // bits hold the actual reason, which goes to the log and not into the returned error.
        if (const unsigned status = quic().gnutls_session_get_verify_cert_status(session_); status != 0) {
            gnutls_datum_t text{};
            if (quic().gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                LOG_DEBUG("net::hysteria2", "quic server certificate rejected: {}",
                          std::string_view(reinterpret_cast<const char*>(text.data), text.size));
                // GnuTLS allocated the text, so its own free function has to release it.
                quic().gnutls_free(text.data);
            }
        }
        return std::unexpected(fail(rv));
    }
    return {};
}

// UINT64_MAX is ngtcp2's mark for no timer. The cap at INT64_MAX keeps a very late time from
// turning negative in the signed count.
std::optional<runtime::Time> QuicClientConnection::expiry() const noexcept {
    const ngtcp2_tstamp at = quic().ngtcp2_conn_get_expiry(conn_);
    if (at == UINT64_MAX) return std::nullopt;
    return runtime::Time::from_duration(runtime::Duration(static_cast<std::int64_t>(
        std::min<std::uint64_t>(at, static_cast<std::uint64_t>(INT64_MAX)))));
}

// Runs the timers that are due. After an idle time-out the result is still success and
// `close_error_` stays as it was, so callers have to test `is_closed`, as `QuicClient::handshake`
// does.
common::IoResult<void> QuicClientConnection::handle_expiry(runtime::Time now) {
    int rv = quic().ngtcp2_conn_handle_expiry(conn_, quic_timestamp(now));
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // Idle time-out: the connection ends quietly.
        fatal_ = true;
        return {};
    }
    if (rv != 0) return std::unexpected(fail(rv));
    return {};
}

// The first entry of the chain is the server's own certificate. It is copied because the list
// belongs to the session; before the server has presented a certificate there is none.
std::optional<std::vector<std::uint8_t>> QuicClientConnection::peer_certificate_der() const {
    unsigned count = 0;
    const gnutls_datum_t* chain = quic().gnutls_certificate_get_peers(session_, &count);
    if (chain == nullptr || count == 0) return std::nullopt;
    return std::vector<std::uint8_t>(chain[0].data, chain[0].data + chain[0].size);
}

// Lets pins written in different styles compare equal: `AB:CD-0e` becomes `abcd0e`. Length and
// digits aren't checked, as text that is not 64 hex digits can't match the digest anyway.
std::string normalize_certificate_pin(std::string_view pin) {
    std::string out;
    out.reserve(pin.size());
    for (char c : pin) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// Hashes the whole certificate, not just its public key, so a renewed certificate needs a new pin.
// It can only work once the handshake has brought the certificate. The result doesn't depend on
// `verify_peer`: a configured pin is compared even when chain verification is off.
common::IoResult<void> verify_certificate_pin(const QuicClientConnection& connection,
                                              const std::optional<SharedText>& pin_sha256) {
    if (!pin_sha256) return {};
    auto leaf = connection.peer_certificate_der();
    if (!leaf) {
        return common::io_fail(common::IoErrorKind::InvalidData,
                               "hysteria2 server did not present a certificate for pinSHA256 verification");
    }
    std::uint8_t digest[32];
    if (quic().gnutls_hash_fast(GNUTLS_DIG_SHA256, leaf->data(), leaf->size(), digest) != 0) {
        return common::io_fail(common::IoErrorKind::Other, "quic: SHA-256 of the server certificate failed");
    }
    std::string hex;
    // Two digits a byte keep leading zeros, so 10 becomes `0a` and the text is 64 characters long,
    // in the lower case that `normalize_certificate_pin` produces.
    for (std::uint8_t b : digest) hex += fmt::format("{:02x}", b);
    // A pin that is present but empty after normalizing fails here; only an absent one skips the
    // check.
    if (normalize_certificate_pin(pin_sha256->view()) != hex) {
        return common::io_fail(common::IoErrorKind::InvalidData,
                               "hysteria2 server certificate does not match configured pinSHA256");
    }
    return {};
}

}  // namespace net::hysteria2
