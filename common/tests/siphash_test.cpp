/*
 * Tests the streaming SipHash-1-3 against a second, one-shot implementation with adjustable round
 * counts. That reference first has to reproduce known 2-4 vectors; both then have to agree on
 * known 1-3 vectors and over many lengths and keys. The last test feeds one message in differently
 * cut writes, which must not change the hash. Messages are counting bytes, so a byte taken from
 * the wrong place shows up.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// A plain SipHash-c-d straight from the paper's description, kept apart from the streaming
// implementation under test. It is checked against SipHash-2-4's published vectors, then
// serves as the reference for the 1-3 variant.
std::uint64_t load_le(const std::uint8_t* p) {
    // Goes from the last byte to the first, so p[0] ends up lowest: bytes 01 02 followed by six
    // zeros give 0x0201. Eight readable bytes are required.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& m) {
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                          k1 ^ 0x7465646279746573ULL};
    auto rounds = [&v](int n) {
        for (int r = 0; r < n; ++r) {
            // The two statements on a line touch separate words, so this order computes the same
            // round as the sequential one in the implementation.
            v[0] += v[1]; v[2] += v[3];
            v[1] = std::rotl(v[1], 13); v[3] = std::rotl(v[3], 16);
            v[1] ^= v[0]; v[3] ^= v[2];
            v[0] = std::rotl(v[0], 32);
            v[2] += v[1]; v[0] += v[3];
            v[1] = std::rotl(v[1], 17); v[3] = std::rotl(v[3], 21);
            v[1] ^= v[2]; v[3] ^= v[0];
            v[2] = std::rotl(v[2], 32);
        }
    };
    // Rounds down to whole words: 37 bytes give 32 here and leave 5 for the last word.
    std::size_t whole = m.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t word = load_le(&m[i]);
        v[3] ^= word;
        rounds(c);
        v[0] ^= word;
    }
    // The shift keeps just the low eight bits of the length, in the top byte; the loop below fills
    // at most the seven bytes under it.
    std::uint64_t last = static_cast<std::uint64_t>(m.size()) << 56;
    for (std::size_t j = 0; j < m.size() % 8; ++j) {
        last |= static_cast<std::uint64_t>(m[whole + j]) << (8 * j);
    }
    v[3] ^= last;
    rounds(c);
    v[0] ^= last;
    v[2] ^= 0xff;
    rounds(d);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The key 00 01 .. 0f of the published vectors, as its two little-endian halves.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) {
        m[i] = static_cast<std::uint8_t>(i);
    }
    return m;
}

TEST(SipHashTest, ReferenceMatchesPublishedSipHash24Vectors) {
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    // Length 15 is the case with a full word as well as the longest possible tail; the shorter
    // ones exercise the final word alone.
    for (Case c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{2, 0x0d6c8009d9a94f5aULL},
                   Case{3, 0x85676696d7fb7e2dULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(reference_siphash(2, 4, kK0, kK1, counting(c.length)), c.hash);
    }
}

// The first vectors of the SipHash-1-3 test table that Rust's standard library carries
// (key 00..0f, message 00 01 .. of each length).
TEST(SipHashTest, MatchesPublishedSipHash13Vectors) {
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    for (Case c : {Case{0, 0xabac0158050fc4dcULL}, Case{1, 0xc9f49bf37d57ca93ULL}, Case{2, 0x82cb9b024dc7d44dULL}}) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(common::siphash13(kK0, kK1, counting(c.length)), c.hash);
        EXPECT_EQ(reference_siphash(1, 3, kK0, kK1, counting(c.length)), c.hash);
    }
}

TEST(SipHashTest, MatchesReferenceOverEveryTailLengthAndKey) {
    std::mt19937_64 random(7);
    const std::uint64_t keys[][2] = {{kK0, kK1}, {0, 0}, {random(), random()}, {random(), random()}};
    for (const auto& key : keys) {
        // Lengths up to 64 pair each tail length from 0 to 7 with up to seven full words before
        // it, and end on exactly eight words.
        for (std::size_t n = 0; n <= 64; ++n) {
            SCOPED_TRACE(n);
            std::vector<std::uint8_t> m = counting(n);
            EXPECT_EQ(common::siphash13(key[0], key[1], m), reference_siphash(1, 3, key[0], key[1], m));
        }
    }
}

TEST(SipHashTest, SplitWritesHashLikeOneWrite) {
    std::vector<std::uint8_t> m = counting(37);
    std::uint64_t whole = common::siphash13(kK0, kK1, m);
    // The two cuts may coincide or fall at either end, so empty writes are covered as well as cuts
    // inside a word.
    for (std::size_t first = 0; first <= m.size(); ++first) {
        for (std::size_t second = first; second <= m.size(); second += 5) {
            common::SipHasher13 hasher(kK0, kK1);
            std::span<const std::uint8_t> all(m);
            hasher.write(all.subspan(0, first));
            hasher.write(all.subspan(first, second - first));
            hasher.write(all.subspan(second));
            ASSERT_EQ(hasher.finish(), whole) << first << "/" << second;
        }
    }
    // finish leaves the hasher able to take more bytes.
    common::SipHasher13 hasher(kK0, kK1);
    // Ten bytes leave two in the tail, so finishing here would spoil the later result if it
    // changed the pending word.
    hasher.write(std::span(m).first(10));
    (void)hasher.finish();
    hasher.write(std::span(m).subspan(10));
    EXPECT_EQ(hasher.finish(), whole);
}

}  // namespace
