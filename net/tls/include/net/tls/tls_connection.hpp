#pragma once
// One client TLS connection over the stream BIO. Every call is one nonblocking step of the
// library; a failure comes back as a `TlsError` with the stream's own error when the socket
// caused it.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"
#include "net/tls/tls_error.hpp"
#include "runtime/io/tcp.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::tls {

template <class T>
using TlsResult = std::expected<T, TlsError>;

class TlsConnection {
public:
    // A client connection for `server_name` (sent as SNI; with `verify_host` the certificate
    // must also match it) reading and writing through `io`.
    static common::IoResult<TlsConnection> create(SSL_CTX* context, const std::string& server_name, bool verify_host,
                                                  runtime::TcpStreamIo io);

    // One step of the handshake.
    TlsResult<void> handshake_step();
    // Decrypted bytes, at least one.
    TlsResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // Bytes of `bytes` taken (at least one), at most INT_MAX per call.
    TlsResult<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Sends the close notification; true once the peer's has arrived as well.
    TlsResult<bool> shutdown();

    // Seals every chunk of `list` it can, up to `most` bytes (at least one chunk), into
    // records held back, and sends them in one socket write; the chunks sealed are taken
    // from `list` and counted. Records the socket does not take stay held (`has_held`): they
    // leave first, by `push_held` or the next write. A failure comes back only when no chunk
    // was sealed.
    TlsResult<std::size_t> write_batch(zbytes::BytesList& list, std::size_t most);
    bool has_held() const;
    // One socket write of the held records: Ok when none are left, else the socket's error
    // (would-block when it did not take them all).
    common::IoResult<void> push_held();

    // Whether `error` only asks for the socket to become ready before the same call is
    // made again.
    static bool is_retry(const TlsError& error) noexcept;

private:
    struct SslDeleter {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };

    explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
    void begin_call();
    TlsError failure(int result);

    std::unique_ptr<SSL, SslDeleter> ssl_;
};

// A handshake that failed, with the half-made connection it leaves behind.
struct MidHandshakeFailure {
    TlsConnection connection;
    TlsError error;
};

// Releases the half-made connection and its stream, then gives the carried I/O error, else
// InvalidData "tls handshake failed: {}".
common::IoError mid_handshake_failure_to_io(MidHandshakeFailure failure);

}  // namespace net::tls
