/*
 * Drives one client TLS session over a stream BIO, one non-blocking step per call. `create` ties
 * the session to its socket; handshake, reads, writes and shutdown then clear old errors with
 * `begin_call`, make one library call and turn a bad result into a TlsError with `failure`.
 * `write_batch` instead seals several chunks into the BIO's buffer and sends them together.
 * Nothing here waits: callers wait for the socket and repeat the step.
 */
#include "net/tls/tls_connection.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "net/tls/tls_bio.hpp"

namespace net::tls {

namespace {

// The library takes lengths as int; a longer span is only served in part, and callers go by the
// returned count.
std::size_t clamp_to_int(std::size_t n) { return std::min<std::size_t>(n, INT_MAX); }

}  // namespace

// Each library call starts from an empty error queue and no stream error, so a failure is
// judged by what this call left behind only.
void TlsConnection::begin_call() {
    ERR_clear_error();
    (void)take_stream_error(SSL_get_rbio(ssl_.get()));
}

common::IoResult<TlsConnection> TlsConnection::create(SSL_CTX* context, const std::string& server_name,
                                                      bool verify_host, runtime::TcpStreamIo io) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) {
        return std::unexpected(error_stack_to_io());
    }
    TlsConnection connection(ssl);
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
        return std::unexpected(error_stack_to_io());
    }
    // The name check is part of certificate verification, so a certificate for another host makes
    // the handshake fail.
    if (verify_host) {
        SSL_set_hostflags(ssl, 0);
        if (SSL_set1_host(ssl, server_name.c_str()) != 1) {
            return std::unexpected(error_stack_to_io());
        }
    }
    BIO* bio = new_stream_bio(std::move(io));
    if (bio == nullptr) {
        return std::unexpected(error_stack_to_io());
    }
    // One BIO for both directions; the connection owns it from here.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    return connection;
}

TlsError TlsConnection::failure(int result) {
    TlsError error;
    // Must come before the queue is emptied below, because SSL_get_error looks at it to classify
    // the result.
    error.code = SSL_get_error(ssl_.get(), result);
    error.io = take_stream_error(SSL_get_rbio(ssl_.get()));
    if (error.code == SSL_ERROR_SSL || error.code == SSL_ERROR_SYSCALL) {
        // take_error_stack_text answers "unknown error" for an empty queue; leaving the text empty
        // instead lets to_string say "unexpected eof".
        error.details = ERR_peek_error() != 0 ? take_error_stack_text() : std::string();
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
            error.details += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        }
    }
    ERR_clear_error();
    return error;
}

TlsResult<void> TlsConnection::handshake_step() {
    begin_call();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) return {};
    return std::unexpected(failure(result));
}

TlsResult<std::size_t> TlsConnection::read(std::span<std::uint8_t> buffer) {
    begin_call();
    const int result = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(clamp_to_int(buffer.size())));
    if (result > 0) return static_cast<std::size_t>(result);
    return std::unexpected(failure(result));
}

TlsResult<std::size_t> TlsConnection::write(std::span<const std::uint8_t> bytes) {
    begin_call();
    const int result = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(clamp_to_int(bytes.size())));
    if (result > 0) return static_cast<std::size_t>(result);
    return std::unexpected(failure(result));
}

TlsResult<std::size_t> TlsConnection::write_batch(zbytes::BytesList& list, std::size_t most) {
    // Records of the last batch go first, and no new chunk is sealed while any of them remain, so
    // the held bytes cannot grow from batch to batch.
    if (auto pushed = push_held(); !pushed) {
        const int code =
            pushed.error().kind() == common::IoErrorKind::WouldBlock ? SSL_ERROR_WANT_WRITE : SSL_ERROR_SYSCALL;
        return std::unexpected(TlsError{code, std::move(pushed.error()), {}});
    }
    BIO* bio = SSL_get_wbio(ssl_.get());
    set_gathering(bio, true);
    std::size_t sealed = 0;
    std::optional<TlsError> failed;
    // `most` is checked before each chunk, so the total can pass it: chunks of 10000 bytes with a
    // limit of 65536 stop after seven, at 70000.
    while (sealed < most && !list.is_empty()) {
        auto written = [&] {
            // The handle on the chunk ends with the lambda, before pop_front changes the list.
            auto chunk = list.front();
            return write((**chunk).as_slice());
        }();
        if (!written) {
            failed = std::move(written.error());
            break;
        }
        list.pop_front(*written);
        sealed += *written;
    }
    set_gathering(bio, false);
    // An error counts only if nothing was sealed; otherwise the caller must learn how many bytes
    // have left the list.
    if (sealed == 0) {
        if (failed) return std::unexpected(std::move(*failed));
        return 0;
    }
    // The socket's error shows again on the next write; the sealed chunks are gone from the
    // list either way.
    (void)push_held();
    return sealed;
}

bool TlsConnection::has_held() const { return held_bytes(SSL_get_wbio(ssl_.get())) != 0; }

common::IoResult<void> TlsConnection::push_held() { return net::tls::push_held(SSL_get_wbio(ssl_.get())); }

TlsResult<bool> TlsConnection::shutdown() {
    begin_call();
    const int result = SSL_shutdown(ssl_.get());
    // A result of 0 means our close notification went out but the peer's has not arrived; that is
    // success with `false`.
    if (result >= 0) return result == 1;
    return std::unexpected(failure(result));
}

bool TlsConnection::is_retry(const TlsError& error) noexcept {
    switch (error.code) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
        case SSL_ERROR_WANT_ASYNC:
        case SSL_ERROR_WANT_RETRY_VERIFY: return true;
        default: return false;
    }
}

common::IoError mid_handshake_failure_to_io(MidHandshakeFailure failure) {
    const TlsError error = std::move(failure.error);
    {
        // The connection, its BIO and its hold on the stream go first.
        MidHandshakeFailure released = std::move(failure);
    }
    if (error.io) return error.io->copy();
    return common::IoError(common::IoErrorKind::InvalidData, fmt::format("tls handshake failed: {}", error.to_string()));
}

}  // namespace net::tls
