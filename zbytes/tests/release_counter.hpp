#pragma once
// A foreign buffer whose release callback records every call, to check exactly-once release.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zbytes/bytes.hpp"

namespace zbytes::fixtures {

class ReleaseCounter {
public:
    // A remote `Bytes` over a buffer of `length` bytes filled with `fill`.
    Bytes make(std::size_t length, std::uint8_t fill = 0xAB) {
        buffers_.emplace_back(length, fill);
        return Bytes::from_raw_parts(buffers_.back().data(), length, this, &ReleaseCounter::on_release);
    }

    int releases() const { return static_cast<int>(released_lengths_.size()); }
    const std::vector<std::size_t>& released_lengths() const { return released_lengths_; }

private:
    static void on_release(void* context, std::size_t length) {
        static_cast<ReleaseCounter*>(context)->released_lengths_.push_back(length);
    }

    std::vector<std::vector<std::uint8_t>> buffers_;
    std::vector<std::size_t> released_lengths_;
};

}  // namespace zbytes::fixtures
