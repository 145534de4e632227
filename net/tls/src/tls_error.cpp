/*
 * Puts failed TLS calls into words and into I/O errors. Both conversions of a TlsError prefer the
 * stream error it carries and fall back to its text. The library's error queue is read only by
 * `take_error_stack_text`, which empties it.
 */
#include "net/tls/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

#include <fmt/format.h>

namespace net::tls {

std::string TlsError::to_string() const {
    switch (code) {
        case SSL_ERROR_ZERO_RETURN: return "the tls session was closed by the peer";
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return io ? io->to_string() : "a nonblocking tls call would have blocked";
        case SSL_ERROR_SYSCALL:
            if (io) return io->to_string();
            return details.empty() ? "unexpected eof" : details;
        case SSL_ERROR_SSL: return details.empty() ? "tls protocol error" : details;
        default: return fmt::format("unknown tls error code {}", code);
    }
}

common::IoError TlsError::io_or_other() const {
    return io ? io->copy() : common::IoError(common::IoErrorKind::Other, to_string());
}

std::string take_error_stack_text() {
    std::string text;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so a second
    // call in a row yields "unknown error".
    while (const unsigned long packed = ERR_get_error()) {
        std::array<char, 256> line{};
        ERR_error_string_n(packed, line.data(), line.size());
        if (!text.empty()) text += ", ";
        text += line.data();
    }
    return text.empty() ? "unknown error" : text;
}

common::IoError error_stack_to_io() {
    return common::IoError(common::IoErrorKind::InvalidData, fmt::format("tls: {}", take_error_stack_text()));
}

// Differs from io_or_other only in the fallback: InvalidData with a "tls: " prefix instead of
// Other.
common::IoError boring_ssl_error_to_io(const TlsError& error) {
    if (error.io) return error.io->copy();
    return common::IoError(common::IoErrorKind::InvalidData, fmt::format("tls: {}", error.to_string()));
}

}  // namespace net::tls
