/*
 * Checks how a limited writer fills its list from a reader. The writer keeps reading until the
 * reader would block, ends or fails, or the limit is reached, and reports which of these stopped
 * it along with the bytes gained. A scripted reader plays back fixed results and records the
 * buffer sizes it was offered, which shows how the plan cuts fresh chunks and when the last chunk
 * is filled further. The socket test then runs the same path over a real non-blocking descriptor.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "test_util.hpp"
#include "zbytes/bytes_list_writer.hpp"

namespace zbytes {
namespace {

using common::IoError;
using common::IoErrorKind;
using Kind = ReadFromOutcome::Kind;
using fixtures::span;
using fixtures::windows;
using Strings = std::vector<std::string>;

// A reader that plays a script: each step is bytes to hand out (as many as fit) or an error.
class ScriptedReader : public Reader {
public:
    using Step = std::variant<std::string, IoErrorKind>;

    // Copied into a deque because steps are taken from the front, and an unfinished one is put
    // back there.
    explicit ScriptedReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

    // Logged as a plain read with a single size, so a test can tell it from a vectored read that
    // offers one buffer.
    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        offers.push_back({false, {buffer.size()}});
        return next({iovec{buffer.data(), buffer.size()}});
    }

    // The sizes are logged before the step runs, so an offer is recorded even when the script
    // answers with an error.
    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override {
        Offer offer{true, {}};
        for (const iovec& v : buffers) {
            offer.sizes.push_back(v.iov_len);
        }
        offers.push_back(offer);
        return next(std::vector<iovec>(buffers.begin(), buffers.end()));
    }

    // One call as the reader saw it: which of the two read methods was used, and the buffer sizes
    // in order.
    struct Offer {
        bool vectored;
        std::vector<std::size_t> sizes;
        bool operator==(const Offer&) const = default;
    };
    std::vector<Offer> offers;

private:
    // Plays one step for both read methods. An error step is returned as it is, and a string is
    // spread over the buffers in order. An empty string copies nothing and returns 0, which is how
    // a script expresses the end of the stream.
    common::IoResult<std::size_t> next(std::vector<iovec> buffers) {
        // A read past the script marks the test as failed and also returns an error, so that the
        // writer's loop stops instead of asking again.
        if (steps_.empty()) {
            ADD_FAILURE() << "reader called after its script ended";
            return common::io_fail(IoErrorKind::Other, "script ended");
        }
        // Copied out before the pop, because the data used below would otherwise refer to a
        // removed element.
        Step step = steps_.front();
        steps_.pop_front();
        if (auto* kind = std::get_if<IoErrorKind>(&step)) {
            return common::io_fail(*kind, "scripted");
        }
        const std::string& data = std::get<std::string>(step);
        std::size_t done = 0;
        for (const iovec& v : buffers) {
            // Once the data has run out this is 0, so the remaining buffers are left untouched.
            std::size_t n = std::min(v.iov_len, data.size() - done);
            std::memcpy(v.iov_base, data.data() + done, n);
            done += n;
        }
        if (done < data.size()) {
            // Leave the rest for the next call.
            steps_.push_front(data.substr(done));
        }
        return done;
    }

    std::deque<Step> steps_;
};

// The error itself is not part of the expectation; it must be present exactly when the kind is
// Error.
struct Expected {
    Kind kind;
    std::size_t bytes;
    Strings chunks;
};

// Would-block and end of stream are normal outcomes without an error, and an interrupted read is
// tried again without being reported. With limit 4 and no plan, "ab" goes into one chunk for the
// whole room, and the next read adds "cd" behind it, giving a single chunk "abcd". The loop then
// stops with "ef" still in the script.
TEST(ReadFromTest, OutcomesFollowTheReader) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<ScriptedReader::Step> script;
        Expected expected;
    };
    const Case cases[] = {
        {"would-block at once", 100, {IoErrorKind::WouldBlock}, {Kind::WouldBlock, 0, {}}},
        {"end of stream at once", 100, {std::string()}, {Kind::Eof, 0, {}}},
        {"five bytes then would-block", 100, {std::string("hello"), IoErrorKind::WouldBlock},
         {Kind::WouldBlock, 5, {"hello"}}},
        {"interrupted reads are retried", 100,
         {IoErrorKind::Interrupted, std::string("ab"), IoErrorKind::Interrupted, std::string()},
         {Kind::Eof, 2, {"ab"}}},
        {"limit 0 reads one byte and is full", 0, {std::string("xyz")}, {Kind::Full, 1, {"x"}}},
        {"bytes before an error stay", 100, {std::string("abc"), IoErrorKind::ConnectionReset},
         {Kind::Error, 3, {"abc"}}},
        {"limit reached over several reads", 4, {std::string("ab"), std::string("cdef")}, {Kind::Full, 4, {"abcd"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BytesListWriter writer(c.limit);
        ScriptedReader reader(c.script);
        ReadFromOutcome outcome = writer.read_from(reader);
        EXPECT_EQ(outcome.kind, c.expected.kind);
        EXPECT_EQ(outcome.bytes, c.expected.bytes);
        EXPECT_EQ(outcome.error.has_value(), c.expected.kind == Kind::Error);
        EXPECT_EQ(windows(writer.list()), c.expected.chunks);
        // The writer started empty, so its length must equal the bytes reported, including those
        // that arrived before an error.
        EXPECT_EQ(writer.len(), c.expected.bytes);
    }
}

TEST(ReadFromTest, ErrorIsCarriedUnchanged) {
    BytesListWriter writer(10);
    ScriptedReader reader({IoErrorKind::ConnectionReset});
    ReadFromOutcome outcome = writer.read_from(reader);
    ASSERT_EQ(outcome.kind, Kind::Error);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(outcome.error->to_string(), "scripted");
}

TEST(ReadFromTest, FullWriterDoesNotCallTheReader) {
    BytesListWriter writer(3);
    writer.write(span("abc"));
    // The empty script backs up the check on the offers: any call at all would fail the test.
    ScriptedReader reader({});
    ReadFromOutcome outcome = writer.read_from(reader);
    EXPECT_EQ(outcome.kind, Kind::Full);
    EXPECT_EQ(outcome.bytes, 0u);
    EXPECT_TRUE(reader.offers.empty());
}

// Six chunks of 1320 bytes are offered and 2000 bytes arrive: 1320 fill the first chunk and 680 go
// into the second. The other four are dropped. The second chunk has 1320 - 680 = 640 bytes left,
// which is the size of the next offer.
TEST(ReadFromTest, FreshChunksAreCutByThePlanAndTheUnusedDropped) {
    BytesListWriter writer(15840);
    writer.set_plan({.segment_size = 1320, .segments_per_read = 6, .headroom = 80});
    ScriptedReader reader({std::string(2000, 'q'), IoErrorKind::WouldBlock});
    ReadFromOutcome outcome = writer.read_from(reader);
    EXPECT_EQ(outcome.kind, Kind::WouldBlock);
    EXPECT_EQ(outcome.bytes, 2000u);
    ASSERT_EQ(reader.offers.size(), 2u);
    EXPECT_EQ(reader.offers[0], (ScriptedReader::Offer{true, {1320, 1320, 1320, 1320, 1320, 1320}}));
    // The second read goes straight behind the partly filled last chunk.
    EXPECT_EQ(reader.offers[1], (ScriptedReader::Offer{false, {640}}));
    Chunks chunks = writer.list().chunks();
    ASSERT_EQ(chunks.size(), 2u);
    auto it = chunks.begin();
    EXPECT_EQ(it->len(), 1320u);
    EXPECT_EQ(it->headroom(), 80u);
    ++it;
    EXPECT_EQ(it->len(), 680u);
    EXPECT_EQ(it->headroom(), 80u);
}

// A read into an empty list offers as many segments as the room needs, up to the plan's count per
// read, with the last one cut to fit. A room of 1000 with segments of 300 gives 300, 300, 300 and
// 100. Even a single fresh chunk is offered through the vectored call.
TEST(ReadFromTest, OffersAreBoundedByRoomSegmentsAndTailroom) {
    struct Case {
        const char* name;
        std::size_t limit;
        ChunkPlan plan;
        std::vector<std::size_t> offered;
    };
    const Case cases[] = {
        {"no plan: one chunk of the whole room", 5000, {}, {5000}},
        {"segments cover the room", 1000, {.segment_size = 300, .segments_per_read = 6}, {300, 300, 300, 100}},
        {"segments per read caps the chunks", 10000, {.segment_size = 300, .segments_per_read = 2}, {300, 300}},
        {"segments per read 0 means one", 10000, {.segment_size = 300, .segments_per_read = 0}, {300}},
        {"no segment count means one", 10000, {.segment_size = 300}, {300}},
        {"segment size 0 counts as 1", 10000, {.segment_size = 0, .segments_per_read = 3}, {1, 1, 1}},
        {"more than six windows", 100000, {.segment_size = 10, .segments_per_read = 9}, std::vector<std::size_t>(9, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BytesListWriter writer(c.limit);
        writer.set_plan(c.plan);
        ScriptedReader reader({IoErrorKind::WouldBlock});
        EXPECT_EQ(writer.read_from(reader).kind, Kind::WouldBlock);
        ASSERT_EQ(reader.offers.size(), 1u);
        EXPECT_EQ(reader.offers[0], (ScriptedReader::Offer{true, c.offered}));
        EXPECT_TRUE(writer.is_empty());  // the prepared chunks went away with the failure
    }

    // Reading behind an existing chunk keeps its tailroom free and stays within the room.
    BytesListWriter writer(10);
    writer.set_plan({.tailroom = 4});
    // The 20-byte buffer holds 3 bytes and has 17 spare. Keeping 4 as tailroom would allow 13, but
    // the limit of 10 leaves room for 7, so 7 is offered.
    writer.list().push(Bytes::from_vec_with_window(std::vector<std::uint8_t>(20), 0, 3));
    ScriptedReader reader({IoErrorKind::WouldBlock});
    writer.read_from(reader);
    EXPECT_EQ(reader.offers[0], (ScriptedReader::Offer{false, {7}}));
    EXPECT_EQ(writer.len(), 3u);  // a failed read leaves the window as it was
    EXPECT_EQ(writer.list().front().value()->len(), 3u);
}

// A non-blocking socket as the reader, the way a TCP stream fills a direction's buffer.
class FdReader : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}

    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ++calls;
        return result(::read(fd_, buffer.data(), buffer.size()));
    }

    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override {
        ++calls;
        // The system call takes the buffer count as an int, hence the cast.
        return result(::readv(fd_, buffers.data(), static_cast<int>(buffers.size())));
    }

    int calls = 0;

private:
    // Turns a system call's result into the reader's form. It has to run directly after the call,
    // since another library call could overwrite errno. A result of 0 passes through as a success
    // and means the end of the stream.
    static common::IoResult<std::size_t> result(ssize_t n) {
        if (n < 0) {
            return common::io_fail_errno(errno);
        }
        return static_cast<std::size_t>(n);
    }

    int fd_;
};

class SocketPair {
public:
    // A constructor cannot use the fatal assertions, which return from the function, so a failure
    // is recorded without stopping.
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        }
    }
    ~SocketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int reading() const { return fds_[0]; }
    void send(const std::string& data) const {
        // The sending end does not block either, so a full socket buffer could cut a write short.
        // The test needs the exact byte count and checks that the whole string was accepted.
        ASSERT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Closes one direction only. Bytes already queued are still delivered, and the reader sees the
    // end of the stream after them.
    void close_sending() {
        ::shutdown(fds_[1], SHUT_WR);
    }

private:
    int fds_[2] = {-1, -1};
};

// The values repeat after 251 bytes, which does not divide the 1320-byte segment, so swapped or
// shifted segments change the result. The offset continues an earlier sequence: 2000 bytes
// followed by 20000 with offset 2000 equal one run of 22000.
std::string pattern(std::size_t n, std::size_t offset = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i + offset) % 251);
    }
    return s;
}

TEST(ReadFromSocketTest, SocketBytesLandInChunksCutByThePlan) {
    SocketPair pair;
    FdReader reader(pair.reading());
    BytesListWriter writer(15840);
    writer.set_plan({.segment_size = 1320, .segments_per_read = 6, .headroom = 80});

    // The socket holds fewer bytes than the first offer of 7920, so one read drains it and a later
    // one would block.
    pair.send(pattern(2000));
    ReadFromOutcome first = writer.read_from(reader);
    EXPECT_EQ(first.kind, Kind::WouldBlock);
    EXPECT_EQ(first.bytes, 2000u);
    std::vector<std::size_t> lens;
    for (const Bytes& c : writer.list().chunks()) {
        lens.push_back(c.len());
        EXPECT_EQ(c.headroom(), 80u);
    }
    EXPECT_EQ(lens, (std::vector<std::size_t>{1320, 680}));

    // Fill up to the limit: the partly filled chunk first, then six fresh chunks per read.
    pair.send(pattern(20000, 2000));
    ReadFromOutcome second = writer.read_from(reader);
    EXPECT_EQ(second.kind, Kind::Full);
    // The 13840 bytes are 640 to complete the second chunk plus ten chunks of 1320. The remaining
    // 6160 stay in the socket.
    EXPECT_EQ(second.bytes, 15840u - 2000u);
    EXPECT_EQ(writer.len(), 15840u);
    for (const Bytes& c : writer.list().chunks()) {
        EXPECT_EQ(c.headroom(), 80u);
        // Only an upper bound is checked, since a socket may hand out fewer bytes than were
        // offered.
        EXPECT_LE(c.len(), 1320u);
    }
    std::vector<std::uint8_t> got;
    // Clearing the list also makes room under the limit, without which the next read would report
    // full at once.
    writer.list().write_all_to_vec_and_clear(got);
    EXPECT_EQ(std::string(got.begin(), got.end()), pattern(15840));

    // The rest, then the end of the stream.
    pair.close_sending();
    ReadFromOutcome last = writer.read_from(reader);
    EXPECT_EQ(last.kind, Kind::Eof);
    EXPECT_EQ(last.bytes, 22000u - 15840u);
    got.clear();
    writer.list().write_all_to_vec_and_clear(got);
    EXPECT_EQ(std::string(got.begin(), got.end()), pattern(22000).substr(15840));
}

}  // namespace
}  // namespace zbytes
