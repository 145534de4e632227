#pragma once
// Small helpers shared by the byte buffer tests.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zbytes/bytes.hpp"
#include "zbytes/bytes_list.hpp"

namespace zbytes::fixtures {

inline std::span<const std::uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes chunk(std::string_view text) {
    return Bytes::from_vec_with_start(std::vector<std::uint8_t>(text.begin(), text.end()), 0);
}

inline std::string text(const Bytes& bytes) { return {bytes.as_slice().begin(), bytes.as_slice().end()}; }

// Where a chunk's window sits in its buffer: free bytes before it, its length, free bytes after.
struct Geometry {
    std::size_t headroom;
    std::size_t len;
    std::size_t spare;
    bool operator==(const Geometry&) const = default;
};

inline void PrintTo(const Geometry& g, std::ostream* os) {
    *os << "{" << g.headroom << ", " << g.len << ", " << g.spare << "}";
}

// The list's chunk windows, front to back.
inline std::vector<std::string> windows(const BytesList& list) {
    std::vector<std::string> out;
    for (const Bytes& c : list.chunks()) {
        out.push_back(text(c));
    }
    return out;
}

}  // namespace zbytes::fixtures
