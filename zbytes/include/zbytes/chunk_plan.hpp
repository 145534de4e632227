#pragma once
// How writers cut new chunks: payload size, how many chunks one read may fill, and the
// free room kept in front of and behind every new chunk's window.

#include <cstddef>
#include <optional>

namespace zbytes {

struct ChunkPlan {
    // Payload size of one new chunk; absent means as large as the bytes at hand. 0 counts as 1.
    std::optional<std::size_t> segment_size;
    // How many chunks one vectored read may fill; absent, 0 or 1 means one chunk.
    std::optional<std::size_t> segments_per_read;
    std::size_t headroom = 0;
    std::size_t tailroom = 0;

    bool operator==(const ChunkPlan&) const = default;
};

}  // namespace zbytes
