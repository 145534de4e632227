#pragma once
// Diagnostics messages for the tests: hand-made words in the standard framing, and messages
// built by libcapnp in one segment or spread over many.

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/diagnostics/capnp_reader.hpp"

namespace shell::capnp_fixtures {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint64_t>;
using Size = CapnpListElementSize;

// Pointer words as the encoding lays them out.
inline constexpr std::uint64_t structPointer(std::int32_t offset, std::uint16_t dataWords, std::uint16_t pointerWords) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           (std::uint64_t{dataWords} << 32) | (std::uint64_t{pointerWords} << 48);
}
inline constexpr std::uint64_t listPointer(std::int32_t offset, Size size, std::uint32_t count) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | 1) |
           (std::uint64_t{static_cast<std::uint8_t>(size)} << 32) | (std::uint64_t{count} << 35);
}
inline constexpr std::uint64_t farPointer(std::uint32_t landingWord, std::uint32_t segment, bool doubleFar = false) {
    return std::uint64_t{landingWord << 3 | (doubleFar ? 4u : 0u) | 2u} | (std::uint64_t{segment} << 32);
}
inline constexpr std::uint64_t kOtherPointer = 3;

// Up to eight bytes of text packed into one little-endian word.
inline std::uint64_t bytesWord(std::string_view bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    return word;
}

inline void putU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The standard stream framing of `segments`, then `trailing`.
inline Bytes frame(const std::vector<Words>& segments, const Bytes& trailing = {}) {
    Bytes out;
    putU32(out, static_cast<std::uint32_t>(segments.size() - 1));
    for (const auto& segment : segments) putU32(out, static_cast<std::uint32_t>(segment.size()));
    if (out.size() % 8 != 0) putU32(out, 0);
    for (const auto& segment : segments) {
        for (std::uint64_t word : segment) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    }
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
}

// Every object in a segment of its own, so that pointers between them are far, and mostly
// double far (a segment of exactly one object has no room for a landing pad).
struct Built {
    explicit Built(bool fragmented)
        : builder(fragmented ? 1 : 1024, fragmented ? capnp::AllocationStrategy::FIXED_SIZE
                                                     : capnp::AllocationStrategy::GROW_HEURISTICALLY) {}

    Bytes bytes() {
        auto words = capnp::messageToFlatArray(builder);
        auto flat = words.asBytes();
        return Bytes(flat.begin(), flat.end());
    }

    capnp::MallocMessageBuilder builder;
};

}  // namespace shell::capnp_fixtures
