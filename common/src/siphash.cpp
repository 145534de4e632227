/*
 * Computes SipHash-1-3 over bytes that may arrive in several writes. Whole eight-byte words are
 * mixed into the state at once, the remainder waits in a tail, and finishing folds that tail in on
 * a copy of the state.
 */
#include "common/siphash.hpp"

#include <bit>

namespace common {

namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : state_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL} {}

void SipHasher13::write(std::span<const std::uint8_t> bytes) noexcept {
    length_ += bytes.size();
    for (std::uint8_t byte : bytes) {
        // Bytes fill the word from its low end: the third byte of a word lands in bits 16 to 23.
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
        if (++tail_length_ == 8) {
            state_.v3 ^= tail_;
            sip_round(state_.v0, state_.v1, state_.v2, state_.v3);
            state_.v0 ^= tail_;
            tail_ = 0;
            tail_length_ = 0;
        }
    }
}

std::uint64_t SipHasher13::finish() const noexcept {
    State s = state_;
    // At most seven tail bytes are pending here, so the top byte is free for the length modulo
    // 256.
    std::uint64_t last = tail_ | (length_ << 56);
    s.v3 ^= last;
    sip_round(s.v0, s.v1, s.v2, s.v3);
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) {
        sip_round(s.v0, s.v1, s.v2, s.v3);
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) noexcept {
    SipHasher13 hasher(k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

}  // namespace common
