/*
 * Exercises the chunk list through its public calls and checks two things after a step: the chunk
 * contents from front to back, and the running byte total. Contents are compared through a helper
 * that takes a temporary view of the list, so it cannot run while the list is being changed.
 * Remote chunks that count their releases show when the list lets go of memory. The last two tests
 * cover the borrow rule: a live view forbids changes, and a change in progress forbids views, with
 * the process ending on a breach.
 */
#include "zbytes/bytes_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "release_counter.hpp"
#include "test_util.hpp"
#include "zbytes/bytes_list_reader.hpp"

namespace zbytes {
namespace {

using fixtures::chunk;
using fixtures::text;
using fixtures::windows;
using Strings = std::vector<std::string>;

TEST(BytesListTest, EmptyChunksAreNeverStored) {
    // Declared before the list because the chunks carry a pointer back to it and call it when they
    // are released, so it has to be destroyed after them.
    fixtures::ReleaseCounter counter;
    BytesList list;
    list.push(counter.make(0));
    list.prepend(counter.make(0));
    list.push(Bytes());
    // The two remote chunks of length zero are released as soon as they are refused. The default
    // chunk has no callback and adds nothing to the count.
    EXPECT_EQ(counter.releases(), 2);
    EXPECT_TRUE(list.is_empty());
    EXPECT_EQ(list.chunks().size(), 0u);
    EXPECT_FALSE(list.front().has_value());

    // The constructor that takes a chunk follows the same rule as push, so this list starts with
    // no chunks rather than one empty one.
    BytesList from_empty{counter.make(0)};
    EXPECT_EQ(counter.releases(), 3);
    EXPECT_EQ(from_empty.chunks().size(), 0u);
}

TEST(BytesListTest, PushPrependAndAppendKeepOrderAndTotal) {
    BytesList list(chunk("cd"));
    list.push(chunk("ef"));
    list.prepend(chunk("ab"));
    BytesList tail(chunk("gh"));
    tail.push(chunk("ij"));
    list.append(std::move(tail));
    // Appending an empty list must change neither the order nor the count, which is why five
    // chunks are expected below.
    list.append(BytesList());
    EXPECT_EQ(windows(list), (Strings{"ab", "cd", "ef", "gh", "ij"}));
    EXPECT_EQ(list.len(), 10u);
    EXPECT_EQ(fmt::format("{}", list), "BytesList { chunks: 5, len: 10 }");
}

// Prepends and pops move the ring's head around its storage; growth must keep the order.
TEST(BytesListTest, RingKeepsOrderAcrossWrapAndGrowth) {
    BytesList list;
    Strings expected;
    // Each round adds one chunk at both ends, and every third round, starting with round 0,
    // removes one. That is 80 added and 14 removed, so 66 chunks remain and the ring has to grow
    // several times with its head in different places.
    for (int round = 0; round < 40; ++round) {
        std::string back = "b" + std::to_string(round);
        std::string front = "f" + std::to_string(round);
        list.push(chunk(back));
        expected.push_back(back);
        list.prepend(chunk(front));
        expected.insert(expected.begin(), front);
        if (round % 3 == 0) {
            auto popped = list.pop_front_chunk();
            ASSERT_TRUE(popped.has_value());
            // The popped chunk is the one prepended in this same round, for example "f3" in round
            // 3.
            EXPECT_EQ(text(*popped), expected.front());
            expected.erase(expected.begin());
        }
    }
    EXPECT_EQ(windows(list), expected);
    // The total is summed afresh from the model, so a list that kept the right chunks but
    // miscounted a prepend or a pop still fails.
    std::size_t total = 0;
    for (const std::string& s : expected) {
        total += s.size();
    }
    EXPECT_EQ(list.len(), total);
}

// Pops n bytes from chunks of 3, 4 and 5 bytes. With n = 8, the first two chunks account for 7
// bytes and are removed, and the remaining byte is cut from "hijkl", leaving "ijkl". Popping 0
// leaves the chunks as they are, and popping the full 12 leaves none.
TEST(BytesListTest, PopFrontConsumesWholeChunksAndCutsTheNext) {
    struct Case {
        std::size_t n;
        Strings left;
    };
    const Case cases[] = {
        {0, {"abc", "defg", "hijkl"}},
        {2, {"c", "defg", "hijkl"}},
        {3, {"defg", "hijkl"}},  // a chunk consumed exactly is removed, never left empty
        {8, {"ijkl"}},
        {11, {"l"}},
        {12, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        fixtures::ReleaseCounter counter;
        BytesList list(chunk("abc"));
        list.push(chunk("defg"));
        list.push(chunk("hijkl"));
        list.pop_front(c.n);
        EXPECT_EQ(windows(list), c.left);
        EXPECT_EQ(list.len(), 12 - c.n);
    }
}

TEST(BytesListTest, PopFrontOfTheWholeTotalReleasesEveryChunk) {
    fixtures::ReleaseCounter counter;
    BytesList list(counter.make(3));
    list.push(counter.make(4));
    list.pop_front(7);
    EXPECT_EQ(counter.releases(), 2);
    EXPECT_TRUE(list.is_empty());
    // An empty list has no byte to give, so even a pop of one is out of bounds. The call runs in a
    // child process, and this process carries on with its list unchanged.
    EXPECT_DEATH(list.pop_front(1), "pop_front out of bounds");
}

TEST(BytesListTest, TakeAndCopyOutLeaveTheListEmpty) {
    BytesList list(chunk("ab"));
    list.push(chunk("cd"));
    BytesList taken = list.take();
    EXPECT_TRUE(list.is_empty());
    EXPECT_EQ(windows(taken), (Strings{"ab", "cd"}));

    // The vector starts with one byte to show that the copy is added behind existing content
    // instead of replacing it.
    std::vector<std::uint8_t> out{'>'};
    taken.write_all_to_vec_and_clear(out);
    EXPECT_EQ(std::string(out.begin(), out.end()), ">abcd");
    EXPECT_TRUE(taken.is_empty());
    EXPECT_EQ(taken.chunks().size(), 0u);

    // The list stays usable after both.
    list.push(chunk("x"));
    EXPECT_EQ(windows(list), Strings{"x"});
}

TEST(BytesListTest, ChunksGiveSlicesAndBoundedIoVectors) {
    BytesList list;
    // Chunk i holds i + 1 bytes, so a length identifies its chunk and a skipped or repeated entry
    // shows up in the checks below.
    for (int i = 0; i < 20; ++i) {
        list.push(chunk(std::string(static_cast<std::size_t>(i) + 1, 'a')));
    }
    Chunks chunks = list.chunks();
    auto slices = chunks.as_slices();
    ASSERT_EQ(slices.size(), 20u);
    EXPECT_EQ(slices[19].size(), 20u);

    struct Case {
        std::size_t array_size;
        std::size_t max;
        std::size_t written;
    };
    // The number written is the smallest of the array size, the given maximum and the 20 chunks.
    // The cases let each of these be the limit in turn, and a maximum of 0 writes nothing.
    for (Case c : {Case{32, 16, 16}, Case{8, 16, 8}, Case{32, 64, 20}, Case{4, 0, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::size_t>{c.array_size, c.max}));
        std::vector<iovec> io(c.array_size);
        ASSERT_EQ(chunks.fill_io_slices(io, c.max), c.written);
        for (std::size_t i = 0; i < c.written; ++i) {
            // The entries point at the chunks' own memory, so nothing is copied and they are valid
            // only while the chunks stay in place.
            EXPECT_EQ(io[i].iov_base, slices[i].data());
            EXPECT_EQ(io[i].iov_len, i + 1);
        }
    }
}

TEST(BytesListTest, ReaderCopiesFromTheFrontAndConsumes) {
    struct Case {
        std::size_t buffer;
        std::string read;
        Strings left;
    };
    const Case cases[] = {
        {0, "", {"abc", "de"}},
        {2, "ab", {"c", "de"}},
        {4, "abcd", {"e"}},
        {5, "abcde", {}},
        {9, "abcde", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        BytesList list(chunk("abc"));
        list.push(chunk("de"));
        std::vector<std::uint8_t> buffer(c.buffer);
        // The read returns the smaller of the buffer size and the list length, and removes those
        // bytes from the list. A buffer of 4 takes "abc" and "d", leaving a chunk "e"; a buffer of
        // 9 gets just 5 bytes.
        std::size_t n = BytesListReader(list).read(buffer);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), c.read);
        EXPECT_EQ(windows(list), c.left);
    }
    BytesList empty;
    std::vector<std::uint8_t> buffer(4);
    EXPECT_EQ(BytesListReader(empty).read(buffer), 0u);
}

// Views are shared borrows: a front view, a chunks view and a length query may overlap, since none
// of them changes the list.
TEST(BytesListTest, ViewsAllowReadingAndStackTogether) {
    BytesList list(chunk("ab"));
    list.push(chunk("cd"));
    auto front = list.front();
    Chunks chunks = list.chunks();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(text(**front), "ab");
    EXPECT_EQ(chunks.size(), 2u);
    EXPECT_EQ(list.len(), 4u);
}

// In each case the view is a named local, so it is still alive when the changing call runs. An
// unnamed temporary would end its borrow at the semicolon and the call would succeed. Moving from
// the list counts as a change, since it empties the source.
TEST(BytesListTest, ChangingABorrowedListEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void(BytesList&)> run;
        const char* message;
    };
    const Case cases[] = {
        {"push under a front view", [](BytesList& l) { auto f = l.front(); l.push(chunk("x")); }, "already borrowed"},
        {"pop under a chunks view", [](BytesList& l) { Chunks c = l.chunks(); l.pop_front(1); }, "already borrowed"},
        {"clear under a chunks view", [](BytesList& l) { Chunks c = l.chunks(); l.clear(); }, "already borrowed"},
        {"take under a front view", [](BytesList& l) { auto f = l.front(); BytesList t = l.take(); }, "already borrowed"},
        {"move under a view", [](BytesList& l) { Chunks c = l.chunks(); BytesList moved(std::move(l)); }, "already borrowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                BytesList list(chunk("ab"));
                c.run(list);
            },
            c.message);
    }
}

// Carries the list's address through the callback's untyped context pointer, as a plain function
// pointer cannot capture it.
struct Reentrant {
    BytesList* list;
};

// A release callback that reaches back into the list while the list is dropping its chunks.
TEST(BytesListTest, ReleaseCallbackReenteringTheListEndsTheProcess) {
    EXPECT_DEATH(
        {
            BytesList list;
            Reentrant context{&list};
            static std::uint8_t byte = 0;
            list.push(Bytes::from_raw_parts(&byte, 1, &context, [](void* c, std::size_t) {
                // Asking for the front needs a shared borrow, but clear still holds the exclusive
                // one while it drops this chunk. The message therefore says "mutably borrowed",
                // unlike the cases above.
                static_cast<Reentrant*>(c)->list->front();
            }));
            list.clear();
        },
        "already mutably borrowed");
}

}  // namespace
}  // namespace zbytes
