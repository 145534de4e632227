#pragma once
// SipHash-1-3 (one compression round per word, three finalisation rounds) with a 128-bit key
// given as two 64-bit halves, and a 64-bit result. Used for keyed hashing of flow tables and
// for the TCP initial sequence numbers. The hasher is fed like a byte stream: several writes
// hash the same as one write of their concatenation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;

    void write(std::span<const std::uint8_t> bytes) noexcept;
    // The hash of everything written so far; the hasher can take more writes afterwards.
    std::uint64_t finish() const noexcept;

private:
    struct State {
        std::uint64_t v0, v1, v2, v3;
    };

    State state_;
    std::uint64_t tail_ = 0;       // bytes of an unfinished word, little-endian
    std::size_t tail_length_ = 0;  // how many bytes `tail_` holds (0 to 7)
    std::uint64_t length_ = 0;     // all bytes written
};

// One-shot form of `SipHasher13`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace common
