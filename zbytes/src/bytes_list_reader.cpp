/*
 * Copies through a shared view of the list first, then drops exactly the copied bytes from its
 * front.
 */
#include "zbytes/bytes_list_reader.hpp"

#include <algorithm>
#include <cstring>

namespace zbytes {

std::size_t BytesListReader::read(std::span<std::uint8_t> buffer) {
    std::size_t copied = 0;
    {
        // The scope ends the view's borrow, since `pop_front` below is fatal while one is live.
        Chunks chunks = list_.chunks();
        for (const Bytes& chunk : chunks) {
            if (copied == buffer.size()) {
                break;
            }
            std::span<const std::uint8_t> window = chunk.as_slice();
            std::size_t n = std::min(window.size(), buffer.size() - copied);
            std::memcpy(buffer.data() + copied, window.data(), n);
            copied += n;
        }
    }
    list_.pop_front(copied);
    return copied;
}

}  // namespace zbytes
