#pragma once
// Errors of the TLS library turned into the engine's I/O errors. A failed TLS call carries
// either the I/O error our stream BIO saw (a would-block among them) or the library's own
// error queue; the conversions prefer the I/O error, so a reset stays a reset.

#include <optional>
#include <string>

#include "common/error.hpp"

namespace net::tls {

// One failed call into the TLS library.
struct TlsError {
    // The library's classification of the failure (SSL_get_error).
    int code = 0;
    // What the stream below reported, when the failure came from it.
    std::optional<common::IoError> io;
    // The library's error queue at the time of the failure, as text.
    std::string details;

    std::string to_string() const;
    // The I/O error carried, else kind Other wrapping the display text.
    common::IoError io_or_other() const;
};

// Empties the library's error queue of this thread into readable text.
std::string take_error_stack_text();

// The error queue after a failed set-up call: InvalidData "tls: {}".
common::IoError error_stack_to_io();

// The I/O error carried, else InvalidData "tls: {}".
common::IoError boring_ssl_error_to_io(const TlsError& error);

}  // namespace net::tls
