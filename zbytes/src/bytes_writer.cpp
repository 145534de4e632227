/*
 * Gathers written bytes into plan-cut chunks with no limit, topping up the last chunk before
 * cutting another, and finally moves the chunks into a list.
 */
#include "zbytes/bytes_writer.hpp"

#include "chunk_access.hpp"

namespace zbytes {

std::size_t BytesWriter::write(std::span<const std::uint8_t> bytes) {
    // Bytes reach the total by one of two callbacks: topping up a chunk or adding a new one.
    detail::append_by_plan(
        plan_, bytes, [this] { return chunks_.empty() ? nullptr : &chunks_.back(); },
        [this](std::size_t n) { total_ += n; },
        [this](Bytes chunk) {
            total_ += chunk.len();
            chunks_.push_back(std::move(chunk));
        });
    return bytes.size();
}

std::size_t BytesWriter::write_vectored(std::span<const std::span<const std::uint8_t>> slices) {
    std::size_t written = 0;
    for (std::span<const std::uint8_t> slice : slices) {
        written += write(slice);
    }
    return written;
}

BytesList BytesWriter::consume() && {
    BytesList list;
    for (Bytes& chunk : chunks_.items()) {
        list.push(std::move(chunk));
    }
    total_ = 0;
    return list;
}

}  // namespace zbytes
