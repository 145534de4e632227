#pragma once
// A byte source that `BytesListWriter::read_from` fills chunks from: a plain read into one
// buffer and a vectored read into several. A socket reports would-block and interrupted
// through the error kind.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace zbytes {

class Reader {
public:
    virtual ~Reader() = default;
    // Returns the bytes read; 0 means end of stream.
    virtual common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Fills the buffers in order; returns the bytes read; 0 means end of stream.
    virtual common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) = 0;
};

}  // namespace zbytes
