// The TUN TCP stages over a scripted endpoint: the send limit, re-chunking for in-place
// headers, flush, the read side's end and reset, and the graceful and abortive shutdown.

#include "net/tun_relay/tcp_stages.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime_testing/counting_waker.hpp"
#include "tcb_fixture.hpp"

namespace net::tun::tcp::testing {
namespace {

// Polls a task once on a counting waker.
template <class T>
runtime::Poll<T> poll_once(runtime::Task<T>& task, const runtime::testing::CountingWaker& waker) {
    // One poll at a time lets a test see the pending state, change the record and then poll the
    // same task again.
    runtime::Context cx{waker.waker()};
    return task.poll(cx);
}

// Splits `total` bytes into chunks, the last one holding the rest: list_of(200000, 1320) makes 151
// full chunks and one of 680. The default headroom equals what the sink's probe asks for, so these
// chunks can take their headers in place.
zbytes::BytesList list_of(std::size_t total, std::size_t chunk, std::size_t headroom = 80) {
    zbytes::BytesList list;
    for (std::size_t at = 0; at < total; at += chunk) {
        zbytes::Bytes b = zbytes::Bytes::with_headroom(std::min(chunk, total - at), headroom);
        std::memset(b.as_mut_slice().data(), 'x', b.len());
        list.push(std::move(b));
    }
    return list;
}

class StageTest : public TcbFixture {
protected:
    // The fixture's receivers are moved into the stages, so a test drives the signals through the
    // record and not through the receivers.
    StageTest() {
        sink.emplace(record, std::move(*drain_rx));
        source.emplace(record, std::move(*read_rx));
    }

    // Both queues count, since bytes that were sent but not yet acknowledged still take up room
    // under the send limit.
    std::size_t queued() { return tcb().unsent.len() + tcb().unacked.len(); }

    std::optional<TunInternetToDeviceSinkStage> sink;
    std::optional<TunDeviceToInternetSourceStage> source;
    runtime::testing::CountingWaker waker;
};

TEST_F(StageTest, IdleConnectionTakesAnyAmountThenWaitsBelowTheLimit) {
    establish();
    // With nothing queued, one write takes the whole list whatever its size. The next write of a
    // single byte then has to wait, which shows that the limit was reached.
    auto big = list_of(200000, 1320);
    auto first = sink->write(big, nullptr);
    auto r = poll_once(first, waker);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(*r.take(), 200000u);
    EXPECT_TRUE(big.is_empty());

    auto one = list_of(1, 1);
    auto second = sink->write(one, nullptr);
    EXPECT_FALSE(poll_once(second, waker).is_ready());
    // The peer acknowledges everything sent so far: the queues fall below the limit.
    const std::uint32_t all = tcb().snd_nxt;
    receive(seg(kPeerIsn + 1, all, TcpFlags{.ack = true}, {}, 0xffff));
    // The same task is polled again and carries on from its wait. The waker count below shows that
    // the acknowledgement really woke it.
    auto sent = poll_once(second, waker);
    ASSERT_TRUE(sent.is_ready());
    EXPECT_EQ(*sent.take(), 1u);
    EXPECT_GE(waker.count(), 1);
}

TEST_F(StageTest, WriteTakesExactlyTheRoomCopyingTheHeadOfALargerChunk) {
    establish(0);  // a closed peer window keeps everything queued
    // Leaves room for exactly 304 bytes.
    queue_send(std::string(kSendLimit - 304, 'a'));
    auto list = list_of(1000, 1000);
    auto w = sink->write(list, nullptr);
    auto r = poll_once(w, waker);
    ASSERT_TRUE(r.is_ready());
    // The 1,000-byte chunk is larger than the room, so its first 304 bytes are queued and 696 stay
    // in the list for a later write.
    EXPECT_EQ(*r.take(), 304u);
    EXPECT_EQ(list.len(), 696u);
    EXPECT_EQ(queued(), kSendLimit);
}

// Through an offload device a flow queues more, in whole chunks as they came (the headers go
// beside them): the last may pass the limit.
TEST_F(StageTest, AFlowQueuesMoreThroughAnOffloadDeviceInWholeChunks) {
    writer->device_mode = TunDeviceMode::Offload;
    establish(0);
    // This amount would already fill a plain device's queue; here it leaves the difference between
    // the two limits.
    queue_send(std::string(kSendLimit, 'a'));
    constexpr std::size_t kChunk = 10000;
    auto list = list_of(kOffloadSendLimit, kChunk);
    // The address is remembered so that the end of the test can tell the original chunk from a
    // copy.
    const std::uint8_t* first = (*list.front())->as_slice().data();
    auto w = sink->write(list, nullptr);
    auto r = poll_once(w, waker);
    ASSERT_TRUE(r.is_ready());
    const std::size_t room = kOffloadSendLimit - kSendLimit;
    // Rounds the room up to whole chunks: room for 25,000 bytes would take three chunks, 30,000
    // bytes.
    const std::size_t whole = (room + kChunk - 1) / kChunk * kChunk;
    EXPECT_EQ(*r.take(), whole);
    EXPECT_EQ(queued(), kSendLimit + whole);
    // Behind the chunks queued first, the list's own first chunk, not a copy.
    const std::size_t index = (kSendLimit + kSegmentSize - 1) / kSegmentSize;
    std::size_t at = 0;
    const std::uint8_t* queued_first = nullptr;
    for (const zbytes::Bytes& chunk : record->borrow_mut()->tcb.unsent.chunks()) {
        if (at++ == index) queued_first = chunk.as_slice().data();
    }
    EXPECT_EQ(queued_first, first);
}

// A chunk stays as it is while its unused rest is no larger than its content. A short read in a
// large buffer is copied, so that a few queued bytes do not hold on to the whole buffer.
TEST(OffloadChunk, AChunkMostlyEmptyBehindIsCopiedToItsSize) {
    struct Case {
        const char* name;
        std::size_t len;
        bool kept;
    };
    const Case cases[] = {
        {"full", packet::kMaxSuperPacketPayload, true},
        {"more than half", 40000, true},
        {"a short read", 1000, false},
    };
    for (const auto& c : cases) {
        // A full-size buffer cut to the case's length is what a read that filled only part of it
        // leaves behind.
        zbytes::Bytes in = zbytes::Bytes::with_size(packet::kMaxSuperPacketPayload);
        in.truncate(c.len);
        const std::uint8_t* data = in.as_slice().data();
        zbytes::Bytes out = compact_chunk(std::move(in));
        // The same data address before and after means the chunk was kept, a different one means
        // it was copied.
        EXPECT_EQ(out.as_slice().data() == data, c.kept) << c.name;
        EXPECT_EQ(out.len(), c.len) << c.name;
        EXPECT_LE(out.spare_room(), out.len()) << c.name;
    }
}

// A chunk is kept only if it owns its memory, has the header room in front and no unused room
// behind. Missing any one of these leads to a copy with the room asked for.
TEST_F(StageTest, ChunksWithoutHeaderRoomAreCopied) {
    struct Case {
        const char* name;
        std::function<zbytes::Bytes()> make;
        bool kept;
    };
    // Static, so the memory outlives the chunks that point to it; their release function does
    // nothing.
    static std::uint8_t foreign[100];
    const Case cases[] = {
        {"own chunk with 80 bytes of room", [] { return zbytes::Bytes::with_headroom(100, 80); }, true},
        {"16 bytes of room", [] { return zbytes::Bytes::with_headroom(100, 16); }, false},
        {"spare room behind",
         [] {
             // Cutting 120 bytes to 100 leaves 20 unused bytes behind the data, while the header
             // room in front is sufficient.
             auto b = zbytes::Bytes::with_headroom(120, 80);
             b.truncate(100);
             return b;
         },
         false},
        {"foreign buffer", [] { return zbytes::Bytes::from_raw_parts(foreign, 100, nullptr, [](void*, std::size_t) {}); },
         false},
    };
    for (const auto& c : cases) {
        zbytes::Bytes in = c.make();
        const std::uint8_t* data = in.as_slice().data();
        zbytes::Bytes out = with_header_room(std::move(in), 80);
        EXPECT_EQ(out.as_slice().data() == data, c.kept) << c.name;
        EXPECT_EQ(out.headroom(), c.kept ? out.headroom() : 80u) << c.name;
        EXPECT_EQ(out.len(), 100u) << c.name;
        EXPECT_FALSE(out.is_remote()) << c.name;
    }
}

TEST_F(StageTest, FlushWaitsOnlyForUnsent) {
    establish();
    queue_send("hello");  // sent at once: unacked, nothing unsent
    ASSERT_FALSE(tcb().unacked.is_empty());
    auto f = sink->flush(nullptr);
    EXPECT_TRUE(poll_once(f, waker).is_ready());

    // With a closed window the bytes stay unsent until the window opens.
    const std::uint32_t sent = tcb().snd_nxt;
    // Acknowledges "hello" and closes the window in one segment, so what is queued next cannot be
    // sent.
    receive(seg(kPeerIsn + 1, sent, TcpFlags{.ack = true}, {}, 0));
    queue_send("more");
    auto g = sink->flush(nullptr);
    EXPECT_FALSE(poll_once(g, waker).is_ready());
    // The acknowledgement number is unchanged and only the window opens. "more" goes out and the
    // flush is done, although these bytes are not acknowledged yet.
    receive(seg(kPeerIsn + 1, sent, TcpFlags{.ack = true}, {}, 0xffff));
    EXPECT_TRUE(poll_once(g, waker).is_ready());
}

TEST_F(StageTest, SourceHandsPayloadThenEndOfStreamAfterFin) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, TcpFlags{.psh = true, .ack = true}, "abc"));
    // "abc" takes the three sequence numbers from kPeerIsn + 1, so the FIN that follows it in
    // order carries kPeerIsn + 4.
    receive(seg(kPeerIsn + 4, iss() + 1, TcpFlags{.fin = true, .ack = true}));
    zbytes::BytesListWriter writer(65536);
    auto a = source->pump_once(writer);
    auto ra = poll_once(a, waker);
    ASSERT_TRUE(ra.is_ready());
    EXPECT_EQ(ra.take()->bytes, 1u);
    EXPECT_EQ(text_of(std::move(writer.list())), "abc");
    runtime::PumpProgress end{};
    // The end may need more than one call to show, but no call may be pending, because the FIN has
    // already been received.
    for (int i = 0; i < 3 && !end.end_of_stream; ++i) {
        auto b = source->pump_once(writer);
        auto rb = poll_once(b, waker);
        ASSERT_TRUE(rb.is_ready());
        auto got = rb.take();
        ASSERT_TRUE(got.has_value());
        end = *got;
    }
    EXPECT_TRUE(end.end_of_stream);
}

TEST_F(StageTest, SourceHandsWaitingPayloadBeforeTheReset) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, TcpFlags{.psh = true, .ack = true}, "late"));
    // In order right behind the four bytes of "late". A reset may not discard payload that arrived
    // before it.
    receive(seg(kPeerIsn + 5, iss() + 1, TcpFlags{.rst = true}));
    zbytes::BytesListWriter writer(65536);
    auto a = source->pump_once(writer);
    auto ra = poll_once(a, waker);
    ASSERT_TRUE(ra.is_ready());
    EXPECT_EQ(text_of(std::move(writer.list())), "late");
    std::optional<common::IoError> error;
    // With the payload handed over, the error has to appear within three calls, each of them ready
    // at once.
    for (int i = 0; i < 3 && !error; ++i) {
        auto b = source->pump_once(writer);
        auto rb = poll_once(b, waker);
        ASSERT_TRUE(rb.is_ready());
        auto got = rb.take();
        if (!got) error = got.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), common::IoErrorKind::ConnectionReset);
    EXPECT_EQ(error->to_string(), "tun tcb aborted by peer");
}

TEST_F(StageTest, GracefulShutdownSendsFinAndAbortiveShutdownSendsReset) {
    establish();
    auto s = sink->shutdown(std::nullopt, nullptr);
    // Shutdown is ready as soon as the FIN is queued for the peer; it does not wait for the
    // acknowledgement, as the state FinWait1 shows.
    ASSERT_TRUE(poll_once(s, waker).is_ready());
    EXPECT_EQ(tcb().state, TcpState::FinWait1);
    auto fin = writer->take();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_TRUE(fin[0].flags.fin && fin[0].flags.ack);

    // An error given to shutdown means an abort, and the reset is sent even though a FIN has
    // already gone out. The earlier take() emptied the writer, so only the reset is seen here.
    auto a = sink->shutdown(common::IoError(common::IoErrorKind::ConnectionReset, "x"), nullptr);
    ASSERT_TRUE(poll_once(a, waker).is_ready());
    auto rst = writer->take();
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_TRUE(rst[0].flags.rst);
}

TEST_F(StageTest, WaitingWriteFailsWhenTheConnectionEnds) {
    establish(0);
    queue_send(std::string(kSendLimit, 'q'));
    auto list = list_of(10, 10);
    auto w = sink->write(list, nullptr);
    EXPECT_FALSE(poll_once(w, waker).is_ready());
    {
        // The borrow ends with this block, before the task is polled again and needs the record
        // itself.
        auto r = record->borrow_mut();
        r->abort();
        // Aborting alone is not what the waiting write sees: dropping the signal senders closes
        // its channel, and the write fails instead of waiting for room that will not come.
        r->drop_signals_if_finished();
    }
    auto r = poll_once(w, waker);
    ASSERT_TRUE(r.is_ready());
    auto got = r.take();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), common::IoErrorKind::BrokenPipe);
    EXPECT_EQ(got.error().to_string(), "tun tcp send drain signal closed");
}

TEST_F(StageTest, ProbeSizesChunksForInPlaceHeaders) {
    const auto probe = sink->prepare();
    EXPECT_EQ(probe.segment_size, 1320u);
    // One read's segments fit one super-packet behind 40 bytes of IPv4 and TCP headers.
    ASSERT_TRUE(probe.segments_per_read);
    EXPECT_LE(*probe.segments_per_read * 1320u + 40u, kMaxOffloadPacketLen);
    // A lower bound: twice as many segments would not fit, so a read may not be needlessly small.
    EXPECT_GT(*probe.segments_per_read * 1320u * 2, kMaxOffloadPacketLen);
    // The same 80 bytes that with_header_room is tested with. No tailroom is asked for, since
    // unused room behind the data would force a copy.
    EXPECT_EQ(probe.headroom, 80u);
    EXPECT_EQ(probe.tailroom, 0u);
    EXPECT_FALSE(probe.merge_downstream);
    EXPECT_FALSE(probe.buffer_multiplier);
}

}  // namespace
}  // namespace net::tun::tcp::testing
