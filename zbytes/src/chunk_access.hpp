#pragma once
// What the writers need beyond the public `Bytes` interface: the spare room behind a chunk's
// window and moving its end, plus the append rule they share.

#include <algorithm>
#include <cstring>
#include <span>

#include "zbytes/bytes.hpp"
#include "zbytes/chunk_plan.hpp"

namespace zbytes::detail {

struct ChunkAccess {
    // The bytes behind the window, up to the end of the buffer.
    static std::span<std::uint8_t> spare(Bytes& chunk) noexcept {
        return {chunk.buffer_data() + chunk.end_, chunk.spare_room()};
    }
    static void extend(Bytes& chunk, std::size_t n) noexcept { chunk.end_ += n; }
};

// Payload size of a new chunk when `wanted` bytes are still to place.
inline std::size_t payload_size(const ChunkPlan& plan, std::size_t wanted) {
    return plan.segment_size ? std::min(std::max<std::size_t>(*plan.segment_size, 1), wanted) : wanted;
}

// Whether writers may extend this chunk's window: owned, with more spare room than the tailroom.
inline bool accepts_more(const Bytes* chunk, const ChunkPlan& plan) {
    return chunk != nullptr && !chunk->is_remote() && chunk->spare_room() > plan.tailroom;
}

// Copies as much of `bytes` as fits behind the window, keeping the tailroom free; returns the count.
inline std::size_t fill_spare(Bytes& chunk, const ChunkPlan& plan, std::span<const std::uint8_t> bytes) {
    std::size_t n = std::min(bytes.size(), chunk.spare_room() - plan.tailroom);
    if (n > 0) {
        std::memcpy(ChunkAccess::spare(chunk).data(), bytes.data(), n);
        ChunkAccess::extend(chunk, n);
    }
    return n;
}

// The append rule: fill the last chunk while it accepts more, else cut a new chunk by the plan.
// `last()` returns the last chunk or null, `grew(n)` records bytes added behind it, `push(chunk)`
// appends a new (non-empty) chunk.
template <class Last, class Grew, class Push>
void append_by_plan(const ChunkPlan& plan, std::span<const std::uint8_t> bytes, Last last, Grew grew, Push push) {
    while (!bytes.empty()) {
        if (Bytes* chunk = last(); accepts_more(chunk, plan)) {
            std::size_t n = fill_spare(*chunk, plan, bytes);
            grew(n);
            bytes = bytes.subspan(n);
            continue;
        }
        Bytes chunk = Bytes::with_reserve(payload_size(plan, bytes.size()), plan);
        chunk.truncate(0);
        bytes = bytes.subspan(fill_spare(chunk, plan, bytes));
        push(std::move(chunk));
    }
}

}  // namespace zbytes::detail
