#pragma once
// Everything a Hysteria2 QUIC session is created with: transport settings and parameters,
// the environment's tuning, and the trust set-up for the server certificate.

#include <ngtcp2/ngtcp2.h>

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/hysteria2/quic_env.hpp"

namespace net::hysteria2 {

inline constexpr std::uint64_t kIdleTimeoutMs = 30'000;
inline constexpr std::uint64_t kInitialMaxData = 268'435'456;
inline constexpr std::uint64_t kInitialMaxStreamDataBidi = 33'554'432;
inline constexpr std::uint64_t kInitialMaxStreamDataUni = 1'048'576;
inline constexpr std::uint64_t kInitialMaxStreamsBidi = 1024;
inline constexpr std::uint64_t kInitialMaxStreamsUni = 16;
inline constexpr std::size_t kConnectionIdLength = 20;

// Where trust anchors come from: the first file that loads, else the directory.
struct TrustSources {
    std::vector<std::string> files;
    std::string directory;

    // Debian's bundle first, then the other common layouts, then /etc/ssl/certs.
    static TrustSources system();
};

struct GnutlsCredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* credentials) const noexcept;
};
using GnutlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;

struct QuicConfig {
    std::uint32_t version = NGTCP2_PROTO_VER_V1;
    std::vector<std::string> alpn;
    bool verify_peer = true;
    // Trust anchors when `verify_peer`; empty credentials otherwise. Shared with the
    // connection, which outlives nothing it borrows.
    std::shared_ptr<gnutls_certificate_credentials_st> credentials;
    QuicTuning tuning;
    // Settings without the per-connection parts (start time, randomness, logging).
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
};

// The "quic: NAME" error of kind Other for a QUIC library error code.
common::IoError quic_error(int liberr);
// The same for a TLS library error code.
common::IoError quic_tls_error(int code);

common::IoResult<QuicConfig> build_quic_config(const Hysteria2Endpoint& endpoint);
// As above with other trust anchors (tests bring their own certificate authority).
common::IoResult<QuicConfig> build_quic_config(const Hysteria2Endpoint& endpoint, const TrustSources& trust);

// 20 bytes from the kernel's random source; "generate quic scid failed" when it fails.
common::IoResult<std::vector<std::uint8_t>> random_connection_id();

}  // namespace net::hysteria2
