/*
 * Builds what a QUIC client connection starts from: the TLS credentials with their trust store,
 * the ngtcp2 settings, the transport parameters announced to the server and a random connection
 * id. `build_quic_config` loads the QUIC library before anything else, since the calls through
 * `quic()` depend on it. The result serves as a template: the connection copies the settings and
 * parameters and shares the credentials.
 */
#include "net/hysteria2/quic_config.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "net/hysteria2/quic_library.hpp"

namespace net::hysteria2 {

// Bundle paths of common Linux distributions. The first file that yields a certificate is used
// alone, and the directory only when no file does.
TrustSources TrustSources::system() {
    return TrustSources{
        {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"},
        "/etc/ssl/certs"};
}

void GnutlsCredentialsDeleter::operator()(gnutls_certificate_credentials_st* credentials) const noexcept {
    quic().gnutls_certificate_free_credentials(credentials);
}

// ngtcp2 and GnuTLS number their errors separately, so a code must go to the matching function:
// ngtcp2's here, GnuTLS's to `quic_tls_error`.
common::IoError quic_error(int liberr) {
    return common::IoError(common::IoErrorKind::Other, fmt::format("quic: {}", quic().ngtcp2_strerror(liberr)));
}

common::IoError quic_tls_error(int code) {
    return common::IoError(common::IoErrorKind::Other, fmt::format("quic: {}", quic().gnutls_strerror(code)));
}

common::IoResult<QuicConfig> build_quic_config(const Hysteria2Endpoint& endpoint) {
    return build_quic_config(endpoint, TrustSources::system());
}

common::IoResult<QuicConfig> build_quic_config(const Hysteria2Endpoint& endpoint, const TrustSources& trust) {
    if (auto library = load_quic_library(); !library) {
        return std::unexpected(library.error());
    }
    QuicConfig config;
    config.alpn = {"h3"};

    gnutls_certificate_credentials_t raw = nullptr;
    if (int rv = quic().gnutls_certificate_allocate_credentials(&raw); rv != GNUTLS_E_SUCCESS) {
        return std::unexpected(quic_tls_error(rv));
    }
    // Ownership passes to the shared pointer at once; `raw` is only an alias from here on.
    config.credentials = std::shared_ptr<gnutls_certificate_credentials_st>(raw, GnutlsCredentialsDeleter{});

    // Only skip_cert_verify is taken from the TLS settings; the server name is the session's.
    config.verify_peer = !endpoint.tls_config().skip_cert_verify;
    if (config.verify_peer) {
        bool loaded = false;
        for (const std::string& file : trust.files) {
            // The call returns the number of certificates loaded or a negative code, so a readable
            // file without certificates also leads to the next one.
            if (quic().gnutls_certificate_set_x509_trust_file(raw, file.c_str(), GNUTLS_X509_FMT_PEM) > 0) {
                loaded = true;
                break;
            }
        }
        if (!loaded && !trust.directory.empty()) {
            // Whatever it yields is the trust store, possibly nothing.
            (void)quic().gnutls_certificate_set_x509_trust_dir(raw, trust.directory.c_str(), GNUTLS_X509_FMT_PEM);
        }
    }

    config.tuning = read_quic_tuning();
    const QuicTuning& tuning = config.tuning;

    quic().ngtcp2_settings_default(&config.settings);
    config.settings.max_tx_udp_payload_size = tuning.max_datagram_size;
    // Without this the library keeps to 1,200 bytes unless path MTU discovery (off here)
    // raises it; D is meant as the size to send.
    config.settings.no_tx_udp_payload_size_shaping = 1;
    // The idle time-out is the handshake's only limit.
    config.settings.handshake_timeout = UINT64_MAX;
    // These cap the library's automatic window growth. As they equal the initial connection and
    // bidirectional stream limits below, those windows have no room to grow.
    config.settings.max_window = kInitialMaxData;
    config.settings.max_stream_window = kInitialMaxStreamDataBidi;
    config.settings.no_pmtud = 1;
    // ngtcp2 counts time in nanoseconds: 100 ms becomes 100,000,000.
    config.settings.initial_rtt = tuning.initial_rtt_ms * NGTCP2_MILLISECONDS;
    switch (tuning.congestion_control) {
        case CongestionControl::Bbr2: config.settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
        case CongestionControl::Cubic: config.settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
        case CongestionControl::Reno: config.settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    }

    quic().ngtcp2_transport_params_default(&config.params);
    config.params.max_idle_timeout = kIdleTimeoutMs * NGTCP2_MILLISECONDS;
    // Tells the server the largest datagram to send us; the client sizes its receive slots from
    // the same value.
    config.params.max_udp_payload_size = tuning.max_datagram_size;
    config.params.initial_max_data = kInitialMaxData;
    config.params.initial_max_stream_data_bidi_local = kInitialMaxStreamDataBidi;
    config.params.initial_max_stream_data_bidi_remote = kInitialMaxStreamDataBidi;
    config.params.initial_max_stream_data_uni = kInitialMaxStreamDataUni;
    config.params.initial_max_streams_bidi = kInitialMaxStreamsBidi;
    config.params.initial_max_streams_uni = kInitialMaxStreamsUni;
    config.params.disable_active_migration = 0;
    // Zero announces that DATAGRAM frames are not accepted.
    config.params.max_datagram_frame_size = 0;
    return config;
}

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
// carries on from `filled`. Another failure gives an error, not a partly random id.
common::IoResult<std::vector<std::uint8_t>> random_connection_id() {
    std::vector<std::uint8_t> id(kConnectionIdLength);
    std::size_t filled = 0;
    while (filled < id.size()) {
        ssize_t got = getrandom(id.data() + filled, id.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return common::io_fail(common::IoErrorKind::Other, "generate quic scid failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return id;
}

}  // namespace net::hysteria2
