#pragma once
// The QUIC stack Hysteria2 runs on (ngtcp2 with its GnuTLS crypto, nghttp3, GnuTLS) is
// loaded the first time a Hysteria2 session is made, not with the program: an engine without
// a Hysteria2 route doesn't map these libraries nor run GnuTLS's start-up (about 2.5 MB
// resident). Every call into them goes through `quic()`; the headers' versioned macros
// (`ngtcp2_conn_client_new` → `…_versioned`) expand on the member names as on the functions.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/error.hpp"

namespace net::hysteria2 {

#define TARVO_QUIC_FUNCTIONS(X)                          \
    X(ngtcp2_strerror)                                   \
    X(ngtcp2_err_is_fatal)                               \
    X(ngtcp2_settings_default_versioned)                 \
    X(ngtcp2_transport_params_default_versioned)         \
    X(ngtcp2_cid_init)                                   \
    X(ngtcp2_path_storage_zero)                          \
    X(ngtcp2_conn_client_new_versioned)                  \
    X(ngtcp2_conn_del)                                   \
    X(ngtcp2_conn_set_tls_native_handle)                 \
    X(ngtcp2_conn_read_pkt_versioned)                    \
    X(ngtcp2_conn_write_pkt_versioned)                   \
    X(ngtcp2_conn_writev_stream_versioned)               \
    X(ngtcp2_conn_open_bidi_stream)                      \
    X(ngtcp2_conn_open_uni_stream)                       \
    X(ngtcp2_conn_shutdown_stream_write)                 \
    X(ngtcp2_conn_extend_max_offset)                     \
    X(ngtcp2_conn_extend_max_stream_offset)              \
    X(ngtcp2_conn_get_expiry)                            \
    X(ngtcp2_conn_handle_expiry)                         \
    X(ngtcp2_conn_get_handshake_completed)               \
    X(ngtcp2_conn_is_in_closing_period)                  \
    X(ngtcp2_conn_is_in_draining_period)                 \
    X(ngtcp2_conn_get_max_tx_udp_payload_size)           \
    X(ngtcp2_conn_get_max_data_left)                     \
    X(ngtcp2_conn_get_max_stream_data_left)              \
    X(ngtcp2_conn_update_pkt_tx_time)                    \
    X(ngtcp2_conn_get_send_quantum)                      \
    X(ngtcp2_conn_get_conn_stat_versioned)               \
    X(ngtcp2_crypto_gnutls_configure_client_session)     \
    X(ngtcp2_crypto_client_initial_cb)                   \
    X(ngtcp2_crypto_recv_crypto_data_cb)                 \
    X(ngtcp2_crypto_encrypt_cb)                          \
    X(ngtcp2_crypto_decrypt_cb)                          \
    X(ngtcp2_crypto_hp_mask_cb)                          \
    X(ngtcp2_crypto_recv_retry_cb)                       \
    X(ngtcp2_crypto_update_key_cb)                       \
    X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)           \
    X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)         \
    X(ngtcp2_crypto_get_path_challenge_data_cb)          \
    X(ngtcp2_crypto_version_negotiation_cb)              \
    X(nghttp3_strerror)                                  \
    X(nghttp3_settings_default_versioned)                \
    X(nghttp3_conn_client_new_versioned)                 \
    X(nghttp3_conn_del)                                  \
    X(nghttp3_conn_bind_control_stream)                  \
    X(nghttp3_conn_bind_qpack_streams)                   \
    X(nghttp3_conn_submit_request)                       \
    X(nghttp3_conn_writev_stream)                        \
    X(nghttp3_conn_add_write_offset)                     \
    X(nghttp3_conn_add_ack_offset)                       \
    X(nghttp3_conn_read_stream)                          \
    X(nghttp3_rcbuf_get_buf)                             \
    X(gnutls_strerror)                                   \
    X(gnutls_init)                                       \
    X(gnutls_deinit)                                     \
    X(gnutls_priority_set_direct)                        \
    X(gnutls_credentials_set)                            \
    X(gnutls_alpn_set_protocols)                         \
    X(gnutls_server_name_set)                            \
    X(gnutls_session_set_ptr)                            \
    X(gnutls_session_set_verify_cert)                    \
    X(gnutls_session_get_verify_cert_status)             \
    X(gnutls_certificate_verification_status_print)      \
    X(gnutls_certificate_allocate_credentials)           \
    X(gnutls_certificate_free_credentials)               \
    X(gnutls_certificate_set_x509_trust_file)            \
    X(gnutls_certificate_set_x509_trust_dir)             \
    X(gnutls_certificate_get_peers)                      \
    X(gnutls_hash_fast)                                  \
    X(gnutls_rnd)

// The loaded entry points, named as the libraries name them.
struct QuicLibrary {
#define TARVO_QUIC_MEMBER(name) decltype(&::name) name = nullptr;
    TARVO_QUIC_FUNCTIONS(TARVO_QUIC_MEMBER)
#undef TARVO_QUIC_MEMBER
    // A variable in GnuTLS, not a function; `gnutls_free(p)` is a macro over it.
    gnutls_free_function gnutls_free = nullptr;
};

// Loads the libraries once per process; later calls give the first outcome. Thread-safe.
common::IoResult<const QuicLibrary*> load_quic_library();

// The loaded library, for code that runs after `load_quic_library` has succeeded (a
// session's configuration is built through it first); a library that failed to load ends the
// process here.
const QuicLibrary& quic();

}  // namespace net::hysteria2
