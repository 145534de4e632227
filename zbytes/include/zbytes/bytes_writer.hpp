#pragma once
// An unbounded writer that collects chunks cut by a plan and turns into a `BytesList`.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zbytes/bytes.hpp"
#include "zbytes/bytes_list.hpp"
#include "zbytes/chunk_plan.hpp"
#include "zbytes/small_vec.hpp"

namespace zbytes {

class BytesWriter {
public:
    explicit BytesWriter(const ChunkPlan& plan = {}) : plan_(plan) {}

    std::size_t len() const noexcept { return total_; }
    bool is_empty() const noexcept { return total_ == 0; }

    // Appends all bytes; returns their count.
    std::size_t write(std::span<const std::uint8_t> bytes);
    // Appends every slice; returns the sum.
    std::size_t write_vectored(std::span<const std::span<const std::uint8_t>> slices);
    // The chunks, in order, as a list.
    BytesList consume() &&;

private:
    ChunkPlan plan_;
    SmallVec<Bytes, 6> chunks_;
    std::size_t total_ = 0;
};

}  // namespace zbytes
