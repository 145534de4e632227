#pragma once
// A BIO of our own over the engine's nonblocking TCP stream, so that the TLS library reads
// and writes through the worker's socket without blocking: a would-block from the socket
// marks the BIO for retry, and every failure is kept so that a failed TLS call can be turned
// back into the socket's own error.

#include <openssl/bio.h>

#include <optional>

#include "common/error.hpp"
#include "runtime/io/tcp.hpp"

namespace net::tls {

// A new BIO over `io`; the caller (or the TLS connection it is attached to) owns it.
// Null when the library cannot allocate.
BIO* new_stream_bio(runtime::TcpStreamIo io);

// Takes out the last error the stream reported through this BIO.
std::optional<common::IoError> take_stream_error(BIO* bio);

}  // namespace net::tls
