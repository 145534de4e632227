#pragma once
// A BIO of our own over the engine's nonblocking TCP stream, so that the TLS library reads
// and writes through the worker's socket without blocking: a would-block from the socket
// marks the BIO for retry, and every failure is kept so that a failed TLS call can be turned
// back into the socket's own error.
//
// While gathering, the records the library writes are held in the BIO instead of going to the
// socket one by one, so that the records of several writes leave in one socket write. Held
// records always leave before anything written later: a write that finds records still held
// pushes them first, and asks the library to retry when the socket does not take them all.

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

void set_gathering(BIO* bio, bool on);
// Bytes held and not yet written to the socket.
std::size_t held_bytes(BIO* bio);
// One socket write of the held bytes. Ok when none are left; would-block when the socket did
// not take them all (the rest stays held); the socket's error otherwise.
common::IoResult<void> push_held(BIO* bio);

}  // namespace net::tls
