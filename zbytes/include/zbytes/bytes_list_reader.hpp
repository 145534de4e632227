#pragma once
// Copies bytes out of the front of a `BytesList` and consumes them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zbytes/bytes_list.hpp"

namespace zbytes {

class BytesListReader {
public:
    explicit BytesListReader(BytesList& list) noexcept : list_(list) {}

    // Copies from the front chunks until `buffer` is full or the list is empty, consumes what it
    // copied and returns the count.
    std::size_t read(std::span<std::uint8_t> buffer);

private:
    BytesList& list_;
};

}  // namespace zbytes
