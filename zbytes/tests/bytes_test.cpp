/*
 * Checks a single chunk: a window over a buffer that is either owned or remote, meaning foreign
 * memory with a release callback. Constructors and window operations are checked through the room
 * before the window, its length and the room behind it. Remote buffers are followed through moves,
 * assignments and list operations to see that the callback runs once with the original length.
 * Calls that break a precondition are run in child processes, which must end with the expected
 * message.
 */
#include "zbytes/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "release_counter.hpp"
#include "test_util.hpp"
#include "zbytes/bytes_list.hpp"

namespace zbytes {
namespace {

using fixtures::span;
using fixtures::text;

// Copies the characters without a terminating zero, so the vector's size equals the text's length.
std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

using fixtures::Geometry;

// The expected triples are room before, length, and room after. For a vector of 6 with window 1 to
// 4, the end is exclusive: 1 byte lies before, 3 inside and 2 after. A start equal to the vector's
// size is allowed and gives an empty window. The plan contributes its headroom and tailroom; its
// segment size does not change the length asked for.
TEST(BytesTest, ConstructorsGiveTheirWindowsOverZeroedBuffers) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        Geometry expected;
    };
    ChunkPlan plan{.segment_size = 1320, .segments_per_read = 6, .headroom = 80, .tailroom = 16};
    const Case cases[] = {
        {"default", [] { return Bytes(); }, {0, 0, 0}},
        {"with_size", [] { return Bytes::with_size(7); }, {0, 7, 0}},
        {"with_headroom", [] { return Bytes::with_headroom(7, 3); }, {3, 7, 0}},
        {"with_reserve", [&] { return Bytes::with_reserve(5, plan); }, {80, 5, 16}},
        {"from_vec_with_start", [] { return Bytes::from_vec_with_start(std::vector<std::uint8_t>(6), 2); }, {2, 4, 0}},
        {"from_vec_with_start at end", [] { return Bytes::from_vec_with_start(std::vector<std::uint8_t>(6), 6); }, {6, 0, 0}},
        {"from_vec_with_window", [] { return Bytes::from_vec_with_window(std::vector<std::uint8_t>(6), 1, 4); }, {1, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.make();
        EXPECT_FALSE(bytes.is_remote());
        EXPECT_EQ(bytes.headroom(), c.expected.headroom);
        EXPECT_EQ(bytes.len(), c.expected.len);
        EXPECT_EQ(bytes.spare_room(), c.expected.spare);
        EXPECT_TRUE(std::ranges::all_of(bytes.as_slice(), [](std::uint8_t b) { return b == 0; }));
    }
}

// Window calls move the edges and leave the buffer alone. The 13-byte vector with start 2 shows 11
// bytes; truncating to 5 leaves 6 spare behind, and popping one byte raises the headroom from 2 to
// 3.
TEST(BytesTest, WindowOperations) {
    Bytes bytes = Bytes::from_vec_with_start(vec("..hello world"), 2);
    EXPECT_EQ(text(bytes), "hello world");
    bytes.truncate(5);
    EXPECT_EQ(text(bytes), "hello");
    EXPECT_EQ(bytes.spare_room(), 6u);
    bytes.pop_front(1);
    EXPECT_EQ(text(bytes), "ello");
    EXPECT_EQ(bytes.headroom(), 3u);
    bytes.as_mut_slice()[0] = 'E';
    EXPECT_EQ(text(bytes), "Ello");
    bytes.truncate(0);
    EXPECT_TRUE(bytes.is_empty());
}

// A prefix is accepted if the buffer is owned and the prefix is no longer than the headroom. A
// remote buffer refuses even an empty prefix, while an owned one accepts it with no headroom at
// all.
TEST(BytesTest, TryPrependUsesHeadroomOfOwnedBuffersOnly) {
    struct Case {
        const char* name;
        std::size_t headroom;
        std::string_view prefix;
        bool remote;
        bool accepted;
    };
    const Case cases[] = {
        {"fits exactly", 4, "HEAD", false, true},
        {"fits with room left", 6, "HEAD", false, true},
        {"empty prefix", 0, "", false, true},
        {"more than the headroom", 3, "HEAD", false, false},
        {"remote buffer", 0, "", true, false},
        {"remote buffer with bytes", 0, "H", true, false},
    };
    // Shared by the cases and declared outside the loop, because it owns the memory that the
    // remote chunks look at.
    fixtures::ReleaseCounter counter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        if (c.remote) {
            bytes = counter.make(4, 'p');
        } else {
            bytes = Bytes::with_headroom(4, c.headroom);
            std::ranges::fill(bytes.as_mut_slice(), 'p');
        }
        // Taken before the attempt, since success lowers the headroom by the prefix length: 6
        // becomes 2 for "HEAD".
        std::size_t headroom_before = bytes.headroom();
        EXPECT_EQ(bytes.try_prepend(span(c.prefix)), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(text(bytes), std::string(c.prefix) + "pppp");
            EXPECT_EQ(bytes.headroom(), headroom_before - c.prefix.size());
        } else {
            // A refused prefix leaves both the contents and the headroom untouched, so a caller
            // can still send the prefix as a separate chunk.
            EXPECT_EQ(text(bytes), "pppp");
            EXPECT_EQ(bytes.headroom(), headroom_before);
        }
    }
}

// Popping moves the start forward without erasing anything. The 3 bytes given up become headroom,
// which is just enough for the new prefix to overwrite them.
TEST(BytesTest, PoppedBytesBecomeHeadroomForAPrepend) {
    Bytes bytes = Bytes::from_vec_with_start(vec("hdrpayload"), 0);
    bytes.pop_front(3);
    ASSERT_TRUE(bytes.try_prepend(span("HDR")));
    EXPECT_EQ(text(bytes), "HDRpayload");
}

TEST(BytesTest, RemoteBufferIsViewedInPlaceAndWritable) {
    std::vector<std::uint8_t> storage = vec("abcdef");
    int releases = 0;
    {
        Bytes bytes = Bytes::from_raw_parts(storage.data(), storage.size(), &releases,
                                            [](void* context, std::size_t) { ++*static_cast<int*>(context); });
        // Equal pointers show that the chunk refers to the caller's memory and holds no copy. That
        // memory must therefore outlive the chunk.
        EXPECT_EQ(bytes.as_slice().data(), storage.data());
        bytes.pop_front(1);
        // Index 0 is relative to the window, which now starts at the second byte, so the write
        // lands on 'b' and shows up in the storage afterwards.
        bytes.as_mut_slice()[0] = 'B';
        EXPECT_EQ(bytes.spare_room(), 0u);
    }
    EXPECT_EQ(storage, vec("aBcdef"));
    EXPECT_EQ(releases, 1);
}

// A null pointer is allowed when the length is 0. The chunk still counts as remote and still owes
// its callback one call, but its slices give a non-null pointer, so code that requires one can
// take an empty window.
TEST(BytesTest, NullRemoteBufferOfLengthZeroReadsAsEmptyWindow) {
    int releases = 0;
    {
        Bytes bytes = Bytes::from_raw_parts(nullptr, 0, &releases, [](void* context, std::size_t length) {
            EXPECT_EQ(length, 0u);
            ++*static_cast<int*>(context);
        });
        EXPECT_TRUE(bytes.is_remote());
        EXPECT_TRUE(bytes.is_empty());
        EXPECT_NE(bytes.as_slice().data(), nullptr);
        EXPECT_NE(bytes.as_mut_slice().data(), nullptr);
    }
    EXPECT_EQ(releases, 1);
}

// Every way a remote chunk can end: each must call its release callback exactly once, with
// the length it was created with.
TEST(BytesTest, RemoteBufferIsReleasedExactlyOnce) {
    // Each case creates one remote chunk of 8 bytes and lets it go by a different route. The
    // locals of a case are gone when it returns, so the check afterwards sees the complete release
    // history.
    struct Case {
        const char* name;
        std::function<void(fixtures::ReleaseCounter&)> run;
    };
    const Case cases[] = {
        {"dropped", [](auto& c) { Bytes b = c.make(8); }},
        {"moved, then both dropped", [](auto& c) { Bytes b = c.make(8); Bytes moved(std::move(b)); }},
        {"moved twice by assignment", [](auto& c) {
             Bytes b = c.make(8);
             Bytes first;
             first = std::move(b);
             Bytes second;
             second = std::move(first);
         }},
        {"self move assignment", [](auto& c) {
             Bytes b = c.make(8);
             Bytes& alias = b;
             b = std::move(alias);
         }},
        {"window shrunk before the drop", [](auto& c) { Bytes b = c.make(8); b.pop_front(3); b.truncate(2); }},
        {"held by a dropped list", [](auto& c) { BytesList list(c.make(8)); }},
        {"consumed by list pop_front", [](auto& c) {
             // The pop of 9 uses up the remote chunk's 8 bytes and one byte of the owned chunk
             // behind it, so the remote one is released by the pop and not by the list's
             // destructor.
             BytesList list(c.make(8));
             list.push(Bytes::with_size(4));
             list.pop_front(9);
         }},
        {"popped as a chunk and dropped", [](auto& c) { BytesList list(c.make(8)); auto chunk = list.pop_front_chunk(); }},
        {"list cleared", [](auto& c) { BytesList list(c.make(8)); list.clear(); }},
        {"list copied out and cleared", [](auto& c) {
             BytesList list(c.make(8));
             std::vector<std::uint8_t> out;
             list.write_all_to_vec_and_clear(out);
         }},
        {"list taken, then the new list dropped", [](auto& c) { BytesList list(c.make(8)); BytesList taken = list.take(); }},
        {"list appended to another", [](auto& c) { BytesList a; a.append(BytesList(c.make(8))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::ReleaseCounter counter;
        c.run(counter);
        // One comparison covers both promises: a second release would add an entry, and a release
        // with the shrunken window length would record 2 instead of 8.
        EXPECT_EQ(counter.released_lengths(), std::vector<std::size_t>{8});
    }
}

// Assigning over a remote chunk has to release the old buffer first hand, as no one else holds it.
// The 3-byte buffer goes when the 5-byte one arrives, and that one goes when an empty chunk
// replaces it.
TEST(BytesTest, MoveAssignmentReleasesTheOverwrittenRemoteBuffer) {
    fixtures::ReleaseCounter counter;
    Bytes target = counter.make(3);
    target = counter.make(5);
    EXPECT_EQ(counter.released_lengths(), std::vector<std::size_t>{3});
    target = Bytes();
    EXPECT_EQ(counter.released_lengths(), (std::vector<std::size_t>{3, 5}));
}

// The start is checked before the end and against both the vector's size and the end, so a window
// from 2 to 1 is reported as a bad start. A length counts against the window and not the buffer:
// truncating 3 bytes to 4 fails although the buffer holds 5.
TEST(BytesTest, BrokenPreconditionsEndTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    const Case cases[] = {
        {"start past the vector", [] { Bytes::from_vec_with_start(std::vector<std::uint8_t>(3), 4); }, "start out of bounds"},
        {"window start past the vector", [] { Bytes::from_vec_with_window(std::vector<std::uint8_t>(3), 4, 4); }, "start out of bounds"},
        {"window end below start", [] { Bytes::from_vec_with_window(std::vector<std::uint8_t>(3), 2, 1); }, "start out of bounds"},
        {"window end past the vector", [] { Bytes::from_vec_with_window(std::vector<std::uint8_t>(3), 0, 4); }, "end out of bounds"},
        {"null pointer with length", [] { Bytes::from_raw_parts(nullptr, 1, nullptr, [](void*, std::size_t) {}); }, "ptr is null when len is non-zero"},
        {"no release callback", [] {
             // A real byte is passed so that the pointer check succeeds and the missing callback
             // is what ends the process.
             std::uint8_t byte = 0;
             Bytes::from_raw_parts(&byte, 1, nullptr, nullptr);
         }, "release function is null"},
        {"truncate past the window", [] { Bytes::with_headroom(3, 2).truncate(4); }, "truncate out of bounds"},
        {"pop_front past the window", [] { Bytes::with_headroom(3, 2).pop_front(4); }, "pop_front out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is matched against the child's error output, so a death for some other
        // reason does not pass.
        EXPECT_DEATH(c.run(), c.message);
    }
}

// The start printed is the offset into the buffer, and the length is that of the window: 5 - 2 =
// 3.
TEST(BytesTest, DebugForm) {
    Bytes bytes = Bytes::from_vec_with_window(vec("abcdef"), 2, 5);
    EXPECT_EQ(fmt::format("{}", bytes), "Bytes { start: 2, len: 3 }");
}

}  // namespace
}  // namespace zbytes
