/*
 * Checks how written bytes are cut into chunks, for the unlimited writer and for the one with a
 * byte limit. The same writes go through both, and the resulting windows and contents are
 * compared, since the two must follow one append rule. Further tests look at filling the spare
 * room of an existing last chunk, at tailroom that must survive, and at how the limit shortens
 * writes. The unlimited writer gives up its list by being consumed, while the other exposes its
 * list directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release_counter.hpp"
#include "test_util.hpp"
#include "zbytes/bytes_list_writer.hpp"
#include "zbytes/bytes_writer.hpp"

namespace zbytes {
namespace {

using fixtures::chunk;
using fixtures::span;
using fixtures::windows;
using Strings = std::vector<std::string>;

using fixtures::Geometry;

// Lists each chunk's room before, length and room after, so a test can check where the bytes sit
// as well as what they are.
std::vector<Geometry> geometry(const BytesList& list) {
    std::vector<Geometry> out;
    for (const Bytes& c : list.chunks()) {
        out.push_back({c.headroom(), c.len(), c.spare_room()});
    }
    return out;
}

std::string joined(const BytesList& list) {
    std::string out;
    for (const std::string& w : windows(list)) {
        out += w;
    }
    return out;
}

// Repeats the alphabet, so a lost or reordered piece of a write shows up in the joined text.
std::string letters(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

// The append rule, through both writers: the same writes must give the same chunks.
TEST(AppendRuleTest, ChunksAreCutByThePlan) {
    // With segment size 4, a write of 10 becomes chunks of 4, 4 and 2. The last buffer is
    // allocated at its real size, so no spare room is left and a following write starts a new
    // chunk.
    struct Case {
        const char* name;
        ChunkPlan plan;
        std::vector<std::size_t> writes;
        std::vector<Geometry> chunks;
    };
    const Case cases[] = {
        {"empty plan: one chunk per write", {}, {10, 5}, {{0, 10, 0}, {0, 5, 0}}},
        {"segment size splits a write", {.segment_size = 4}, {10}, {{0, 4, 0}, {0, 4, 0}, {0, 2, 0}}},
        {"segment size 0 counts as 1", {.segment_size = 0}, {3}, {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}}},
        {"short write never pads the chunk", {.segment_size = 8}, {3, 3}, {{0, 3, 0}, {0, 3, 0}}},
        {"rooms stay free around every chunk",
         {.segment_size = 8, .headroom = 80, .tailroom = 16},
         {20},
         {{80, 8, 16}, {80, 8, 16}, {80, 4, 16}}},
        {"zero-byte write adds nothing", {.segment_size = 8, .headroom = 4}, {0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BytesWriter writer(c.plan);
        // The limit is far above any case here, so the plan alone decides the cuts.
        BytesListWriter list_writer(1 << 20);
        list_writer.set_plan(c.plan);
        std::string all;
        for (std::size_t n : c.writes) {
            std::string data = letters(n);
            all += data;
            EXPECT_EQ(writer.write(span(data)), n);
            EXPECT_EQ(list_writer.write(span(data)), n);
        }
        // Read before the writer is consumed, because consuming moves its list away.
        EXPECT_EQ(writer.len(), all.size());
        BytesList consumed = std::move(writer).consume();
        EXPECT_EQ(geometry(consumed), c.chunks);
        EXPECT_EQ(geometry(list_writer.list()), c.chunks);
        EXPECT_EQ(joined(consumed), all);
        EXPECT_EQ(joined(list_writer.list()), all);
    }
}

TEST(AppendRuleTest, WritesFillSpareRoomOfAnOwnedLastChunkOnly) {
    fixtures::ReleaseCounter counter;
    BytesList prefetched(counter.make(3, 'r'));
    Bytes owned = Bytes::with_size(6);
    owned.truncate(2);  // 4 bytes of spare room behind "\0\0"
    prefetched.push(std::move(owned));

    BytesListWriter writer = BytesListWriter::from_bytes_list(std::move(prefetched));
    // The limit is the list's total at the time it is handed over: 3 remote bytes plus 2 owned
    // ones. This writer is therefore already full, and the chunks are moved to one with more room.
    EXPECT_EQ(writer.limit(), 5u);
    BytesListWriter roomy(100);
    roomy.set_plan({.tailroom = 1});
    roomy.list().append(writer.list().take());
    // The last chunk has 4 spare bytes, of which 1 is kept. So "wxy" goes in there and "z" gets a
    // chunk of its own with one byte of tailroom.
    EXPECT_EQ(roomy.write(span("wxyz")), 4u);
    // Three bytes fit in front of the kept tailroom byte, the fourth needs a new chunk.
    EXPECT_EQ(geometry(roomy.list()), (std::vector<Geometry>{{0, 3, 0}, {0, 5, 1}, {0, 1, 1}}));
    EXPECT_EQ(roomy.len(), 9u);

    // A remote last chunk never takes more bytes.
    BytesListWriter remote_last(100);
    remote_last.list().push(counter.make(2));
    remote_last.write(span("ab"));
    EXPECT_EQ(geometry(remote_last.list()), (std::vector<Geometry>{{0, 2, 0}, {0, 2, 0}}));
}

TEST(BytesWriterTest, TailroomStaysSpareAfterConsume) {
    BytesWriter writer({.segment_size = 100, .tailroom = 16});
    for (int i = 0; i < 9; ++i) {  // more chunks than the inline slots
        std::string data = letters(100);
        data[0] = static_cast<char>('0' + i);
        writer.write(span(data));
    }
    std::vector<std::span<const std::uint8_t>> slices{span("x"), span(""), span("yz")};
    // The empty slice adds neither bytes nor a chunk, so the nine earlier chunks grow to eleven
    // and not twelve.
    EXPECT_EQ(writer.write_vectored(slices), 3u);
    BytesList list = std::move(writer).consume();
    auto chunks = geometry(list);
    ASSERT_EQ(chunks.size(), 11u);  // each short write makes its own chunk: the tailroom is never filled
    for (const Geometry& g : chunks) {
        EXPECT_EQ(g.spare, 16u);
    }
    Strings w = windows(list);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(w[static_cast<std::size_t>(i)][0], '0' + i);
    }
    EXPECT_EQ(w[9], "x");
    EXPECT_EQ(w[10], "yz");
}

TEST(BytesListWriterTest, LimitBoundsWrites) {
    // A limit of 0 is raised to 1, so a fresh writer can always take a byte.
    BytesListWriter zero(0);
    EXPECT_EQ(zero.limit(), 1u);
    EXPECT_EQ(zero.write(span("ab")), 1u);
    EXPECT_EQ(zero.remaining(), 0u);
    EXPECT_EQ(zero.write(span("c")), 0u);

    struct Case {
        std::size_t limit;
        Strings slices;
        std::size_t written;
        std::string content;
    };
    const Case cases[] = {
        {10, {"abc", "def"}, 6, "abcdef"},
        {4, {"abc", "def", "ghi"}, 4, "abcd"},  // stops after the slice that did not fit whole
        {3, {"abc", "def"}, 3, "abc"},
        {5, {"", "abc", "", "de"}, 5, "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        BytesListWriter writer(c.limit);
        std::vector<std::span<const std::uint8_t>> slices;
        for (const std::string& s : c.slices) {
            slices.push_back(span(s));
        }
        // With limit 4, "abc" fits, one byte of "def" fills the room, and "ghi" is not written.
        // The return value counts the bytes taken, so the caller knows where to continue.
        EXPECT_EQ(writer.write_vectored(slices), c.written);
        EXPECT_EQ(joined(writer.list()), c.content);
        EXPECT_EQ(writer.remaining(), c.limit - c.written);
    }

    // A list given whole may already be over its own limit when more was added behind it.
    BytesListWriter over = BytesListWriter::from_bytes_list(BytesList(chunk("abc")));
    over.list().push(chunk("d"));
    // The list holds 4 bytes under a limit of 3. The remaining room stops at 0, where a plain
    // unsigned subtraction would wrap to a huge number.
    EXPECT_EQ(over.remaining(), 0u);
    EXPECT_EQ(BytesListWriter::from_bytes_list(BytesList()).limit(), 1u);
}

}  // namespace
}  // namespace zbytes
