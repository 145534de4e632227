// Scripted segment exchanges with the endpoint: a capturing writer and a fake clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "tcb_fixture.hpp"

namespace net::tun::tcp::testing {
namespace {

using namespace std::chrono_literals;

constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kFin{.fin = true, .ack = true};

std::string bytes_of(std::size_t n, char base = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
    return s;
}

TEST_F(TcbFixture, SynIsAnsweredWithTheFixedSynAck) {
    auto syn = seg(kPeerIsn, 0, TcpFlags{.syn = true}, "ignored");
    receive(std::move(syn));
    ASSERT_EQ(writer->raw().size(), 1u);
    const auto raw = writer->raw()[0];
    ASSERT_EQ(raw.size(), 48u);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[3], 48);
    EXPECT_EQ(raw[20 + 12] >> 4, 7);
    const std::vector<std::uint8_t> options(raw.begin() + 40, raw.end());
    EXPECT_EQ(options, (std::vector<std::uint8_t>{0x02, 0x04, 0x05, 0x28, 0x03, 0x03, 0x08, 0x00}));
    auto sent = writer->take();
    EXPECT_TRUE(sent[0].flags.syn && sent[0].flags.ack);
    EXPECT_EQ(sent[0].seq, iss());
    EXPECT_EQ(sent[0].ack, kPeerIsn + 1);
    EXPECT_EQ(sent[0].window, 26368);
    EXPECT_EQ(tcb().state, TcpState::SynReceived);
    EXPECT_TRUE(record->borrow_mut()->read_queue.is_empty());

    // The same SYN again is a duplicate: an ACK, and the state stays.
    receive(seg(kPeerIsn, 0, TcpFlags{.syn = true}));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].flags.syn);
    EXPECT_TRUE(sent[0].flags.ack);
    EXPECT_EQ(tcb().state, TcpState::SynReceived);

    // A wrong acknowledgment changes nothing.
    receive(seg(kPeerIsn + 1, iss() + 5, kAck));
    EXPECT_EQ(tcb().state, TcpState::SynReceived);
    EXPECT_TRUE(writer->take().empty());

    receive(seg(kPeerIsn + 1, iss() + 1, kAck));
    EXPECT_EQ(tcb().state, TcpState::Established);
    EXPECT_FALSE(handle->terminal());
}

TEST_F(TcbFixture, LostSynAckIsSentAgainOnTimeout) {
    receive(seg(kPeerIsn, 0, TcpFlags{.syn = true}));
    writer->take();
    driver.advance(250ms);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags.syn);
    EXPECT_EQ(sent[0].seq, iss());
}

TEST_F(TcbFixture, InOrderPayloadIsDeliveredAndAcknowledged) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, kAck, "hello"));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, kPeerIsn + 6);
    EXPECT_EQ(sent[0].window, (26400 - 5) >> 8);
    EXPECT_TRUE(read_rx->try_recv().has_value());
    EXPECT_EQ(text_of(handle->take_read_payload(3)), "hel");
    EXPECT_EQ(text_of(handle->take_read_payload(100)), "lo");
}

TEST_F(TcbFixture, OutOfOrderSegmentsAreDeliveredWhenTheGapFills) {
    establish();
    const std::uint32_t base = kPeerIsn + 1;
    receive(seg(base + 4, iss() + 1, kAck, "EFGH"));
    receive(seg(base + 8, iss() + 1, kAck, "ijkl"));
    // Replaces the first copy under the same key.
    receive(seg(base + 8, iss() + 1, kAck, "IJKL"));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) EXPECT_EQ(s.ack, base);
    EXPECT_EQ(tcb().out_of_order.size(), 2u);
    EXPECT_EQ(tcb().out_of_order_bytes, 8u);

    receive(seg(base, iss() + 1, kAck, "ABCD"));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, base + 12);
    EXPECT_EQ(text_of(handle->take_read_payload(100)), "ABCDEFGHIJKL");
    EXPECT_TRUE(tcb().out_of_order.empty());
    EXPECT_EQ(tcb().out_of_order_bytes, 0u);
}

TEST_F(TcbFixture, OverlappingAndStaleOutOfOrderEntriesStopCountingAgainstTheBuffer) {
    establish();
    const std::uint32_t base = kPeerIsn + 1;
    receive(seg(base + 4, iss() + 1, kAck, "EFGH"));       // wholly covered later
    receive(seg(base + 6, iss() + 1, kAck, "GHIJKL"));     // overlaps the filler's end
    ASSERT_EQ(tcb().out_of_order_bytes, 10u);
    // The filler covers 0..8 in one segment.
    receive(seg(base, iss() + 1, kAck, "ABCDEFGH"));
    EXPECT_EQ(text_of(handle->take_read_payload(100)), "ABCDEFGHIJKL");
    EXPECT_TRUE(tcb().out_of_order.empty());
    EXPECT_EQ(tcb().out_of_order_bytes, 0u);
    EXPECT_EQ(tcb().rcv_nxt, base + 12);
    EXPECT_EQ(tcb().rcv_wnd_field, 26400 >> 8);
}

TEST_F(TcbFixture, ReceiveWindowClosesAndReopensWithAnUpdate) {
    establish();
    std::uint32_t seq = kPeerIsn + 1;
    // The first 24,865 bytes leave less than 1,536 free and close the window; the peer may
    // still fill what was advertised before (26,368 bytes).
    std::size_t left = 24865;
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, 1320);
        receive(seg(seq, iss() + 1, kAck, bytes_of(n)));
        seq += n;
        left -= n;
    }
    EXPECT_EQ(writer->take().back().window, 0);
    left = tcb().rcv_edge - seq;
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, 1320);
        receive(seg(seq, iss() + 1, kAck, bytes_of(n)));
        seq += n;
        left -= n;
    }
    auto sent = writer->take();
    EXPECT_EQ(sent.back().window, 0);
    EXPECT_TRUE(tcb().window_closed);

    // A payload against the exhausted window is dropped and answered with the same ack.
    receive(seg(seq, iss() + 1, kAck, "x"));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, seq);
    EXPECT_EQ(tcb().rcv_nxt, seq);

    // Taking all but one byte of what reopens the window sends nothing; the last one sends
    // the update.
    const std::size_t used = seq - (kPeerIsn + 1);
    handle->take_read_payload(used - 24865);
    EXPECT_TRUE(writer->take().empty());
    handle->take_read_payload(1);
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent[0].window, 0);
}

TEST_F(TcbFixture, DataIsSentInSegmentsOfOneBatchWithPushOnTheLast) {
    establish();
    queue_send(bytes_of(3000));
    EXPECT_EQ(writer->calls, 2);  // the SYN-ACK, then one batch
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload.len(), 1320u);
    EXPECT_EQ(sent[2].payload.len(), 360u);
    EXPECT_EQ(sent[1].seq, iss() + 1 + 1320);
    EXPECT_FALSE(sent[0].flags.psh);
    EXPECT_TRUE(sent[2].flags.psh);
    EXPECT_EQ(tcb().unacked.len(), 3000u);
    receive(seg(kPeerIsn + 1, iss() + 1 + 3000, kAck));
    EXPECT_TRUE(tcb().unacked.is_empty());
    EXPECT_TRUE(drain_rx->try_recv().has_value());
}

TEST_F(TcbFixture, FailedBatchGoesBackToTheFrontOfUnsentInOrder) {
    establish();
    for (TunDeviceMode mode : {TunDeviceMode::Plain, TunDeviceMode::Offload}) {
        writer->device_mode = mode;
        writer->fail_next = 1;
        auto r = record->borrow_mut();
        zbytes::Bytes chunk = zbytes::Bytes::with_headroom(2000, 80);
        std::memcpy(chunk.as_mut_slice().data(), bytes_of(2000).data(), 2000);
        r->tcb.unsent.push(std::move(chunk));
        EXPECT_FALSE(r->send_path().has_value());
        EXPECT_EQ(r->tcb.snd_nxt, r->tcb.iss + 1);
        EXPECT_TRUE(r->tcb.unacked.is_empty());
        std::vector<std::uint8_t> back;
        zbytes::BytesList copy = r->tcb.unsent.take();
        copy.write_all_to_vec_and_clear(back);
        EXPECT_EQ(std::string(back.begin(), back.end()), bytes_of(2000));
    }
}

// Through a device in offload mode the data leaves as super-packets gathered from the queued
// chunks: up to the peer's window, at most kMaxSuperPacketPayload bytes each, PSH on the one
// that empties the queue. A chunk the window cuts keeps its rest queued; what is lost is
// resent as single segments from the first unacknowledged byte.
TEST_F(TcbFixture, OffloadDeviceTakesTheDataAsSuperPackets) {
    writer->device_mode = TunDeviceMode::Offload;
    establish(800);  // 800 << 7 = 102,400 bytes
    const std::string data = bytes_of(150000);
    queue_send(data, packet::kMaxSuperPacketPayload);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].seq, iss() + 1);
    EXPECT_EQ(sent[0].payload.len(), packet::kMaxSuperPacketPayload);
    EXPECT_EQ(sent[1].seq, iss() + 1 + packet::kMaxSuperPacketPayload);
    EXPECT_EQ(sent[1].payload.len(), 102400 - packet::kMaxSuperPacketPayload);
    EXPECT_FALSE(sent[1].flags.psh);
    EXPECT_EQ(text_of(sent[1].payload), data.substr(packet::kMaxSuperPacketPayload, sent[1].payload.len()));
    EXPECT_EQ(tcb().unacked.len(), 102400u);
    EXPECT_EQ(tcb().unsent.len(), 150000u - 102400u);

    // An acknowledgment inside the cut chunk opens the window: the rest, from two chunks, goes
    // as one super-packet with PSH.
    receive(seg(kPeerIsn + 1, iss() + 1 + 90000, kAck, {}, 800));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1 + 102400);
    EXPECT_TRUE(sent[0].flags.psh);
    EXPECT_EQ(text_of(sent[0].payload), data.substr(102400));
    EXPECT_EQ(writer->super_packet_segment_sizes, std::vector<std::size_t>(3, kSegmentSize));

    // A time-out resends one segment from the first unacknowledged byte, in the cut chunk's copy.
    driver.advance(201ms);
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1 + 90000);
    EXPECT_EQ(text_of(sent[0].payload), data.substr(90000, kSegmentSize));
    EXPECT_EQ(writer->super_packet_segment_sizes.size(), 3u);
    EXPECT_TRUE(tcb().unsent.is_empty());
}

TEST_F(TcbFixture, ClosedPeerWindowIsProbedOneByteEvery200ms) {
    establish(0);
    queue_send("abc");
    EXPECT_TRUE(writer->take().empty());
    driver.advance(199ms);
    EXPECT_TRUE(writer->take().empty());
    driver.advance(2ms);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].payload), "a");
    EXPECT_EQ(sent[0].seq, iss() + 1);
    EXPECT_EQ(tcb().snd_nxt, iss() + 2);
    EXPECT_EQ(tcb().unacked.len(), 1u);
    EXPECT_EQ(tcb().unsent.len(), 2u);
    // The next probes resend the unacknowledged byte.
    driver.advance(401ms);
    sent = writer->take();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(text_of(s.payload), "a");
        EXPECT_EQ(s.seq, iss() + 1);
    }

    // The window opens without acknowledging the probe: the probe byte goes first.
    receive(seg(kPeerIsn + 1, iss() + 1, kAck, {}, 100));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(text_of(sent[0].payload), "a");
    EXPECT_EQ(sent[0].seq, iss() + 1);
    EXPECT_EQ(text_of(sent[1].payload), "bc");
    EXPECT_EQ(sent[1].seq, iss() + 2);
}

TEST_F(TcbFixture, FullWindowIsResentByTheTimerNotOnEveryAck) {
    establish(1);  // 1 << 7 = 128 bytes
    queue_send(bytes_of(300));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.len(), 128u);
    for (int i = 0; i < kDuplicateAckThreshold - 1; ++i) receive(seg(kPeerIsn + 1, iss() + 1, kAck, {}, 1));
    EXPECT_TRUE(writer->take().empty());
    driver.advance(201ms);
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1);
    EXPECT_EQ(sent[0].payload.len(), 128u);
    driver.advance(201ms);
    EXPECT_EQ(writer->take().size(), 1u);
}

TEST_F(TcbFixture, LostSegmentIsRetransmittedWithDoublingTimeout) {
    establish();
    queue_send(bytes_of(1000));
    writer->take();
    driver.advance(201ms);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1);
    driver.advance(201ms);
    EXPECT_TRUE(writer->take().empty());  // now 400 ms
    driver.advance(200ms);
    EXPECT_EQ(writer->take().size(), 1u);
    // The time-out doubles up to 6.4 s and stays there.
    for (auto wait : {800ms, 1600ms, 3200ms, 6400ms, 6400ms}) {
        const runtime::Duration mark = tcb().rto_mark->as_duration();
        driver.advance(mark + wait - 1ms - driver.clock.as_duration());
        EXPECT_TRUE(writer->take().empty()) << wait.count();
        driver.advance(2ms);
        EXPECT_EQ(writer->take().size(), 1u) << wait.count();
    }
    // Progress resets the time-out; everything acknowledged stops it.
    receive(seg(kPeerIsn + 1, iss() + 1 + 1000, kAck));
    driver.advance(10s);
    EXPECT_TRUE(writer->take().empty());
}

TEST_F(TcbFixture, ThreeDuplicateAcksResendTheOldestSegmentAtOnce) {
    establish();
    queue_send(bytes_of(5000));
    writer->take();
    receive(seg(kPeerIsn + 1, iss() + 1 + 1320, kAck));
    for (int i = 0; i < 3; ++i) receive(seg(kPeerIsn + 1, iss() + 1 + 1320, kAck));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1 + 1320);
    EXPECT_EQ(sent[0].payload.len(), 1320u);
}

// A receiver answers each packet after a gap with one duplicate, and one packet may carry a
// whole run of segments: with the window open and nothing left to send, no more duplicates
// will come, so one resends the oldest segment, once per acknowledgment value.
TEST_F(TcbFixture, OneDuplicateResendsWhenNoMoreCanCome) {
    establish();
    queue_send(bytes_of(5000));
    ASSERT_EQ(writer->take().size(), 4u);
    receive(seg(kPeerIsn + 1, iss() + 1, kAck));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1);
    EXPECT_EQ(sent[0].payload.len(), 1320u);
    for (int i = 0; i < kDuplicateAckThreshold; ++i) receive(seg(kPeerIsn + 1, iss() + 1, kAck));
    EXPECT_TRUE(writer->take().empty());

    receive(seg(kPeerIsn + 1, iss() + 1 + 2640, kAck));
    EXPECT_TRUE(writer->take().empty());
    receive(seg(kPeerIsn + 1, iss() + 1 + 2640, kAck));
    sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, iss() + 1 + 2640);
}

TEST_F(TcbFixture, UnackedAlwaysStartsAtTheOldestUnacknowledgedByte) {
    establish();
    queue_send(bytes_of(3000));
    writer->take();
    // An acknowledgment beyond what was sent moves nothing.
    receive(seg(kPeerIsn + 1, iss() + 1 + 9000, kAck));
    EXPECT_EQ(tcb().snd_ack, iss() + 1);
    EXPECT_EQ(tcb().unacked.len(), 3000u);
    // The same acknowledgment first on an out-of-order segment, then on an in-order one,
    // removes the acknowledged bytes once.
    receive(seg(kPeerIsn + 100, iss() + 1 + 1320, kAck, "late"));
    EXPECT_EQ(tcb().unacked.len(), 1680u);
    receive(seg(kPeerIsn + 1, iss() + 1 + 1320, kAck, "x"));
    EXPECT_EQ(tcb().unacked.len(), 1680u);
    EXPECT_EQ(tcb().snd_ack, iss() + 1 + 1320);
    // A retransmission starts at the first unacknowledged byte with the right bytes.
    writer->take();
    driver.advance(7s);
    auto sent = writer->take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].seq, iss() + 1 + 1320);
    EXPECT_EQ(text_of(sent[0].payload), bytes_of(3000).substr(1320, sent[0].payload.len()));
}

TEST_F(TcbFixture, ResetIsAcceptedAtAnySequenceNumberWithoutReply) {
    establish();
    queue_send("pending");
    writer->take();
    receive(seg(12345, 0, TcpFlags{.rst = true}));
    EXPECT_TRUE(writer->take().empty());
    EXPECT_TRUE(handle->terminal());
    EXPECT_TRUE(tcb().unacked.is_empty());
    EXPECT_EQ(read_rx->try_recv().error(), runtime::ChannelError::SendClosed);
}

TEST_F(TcbFixture, SynOnAnEstablishedConnectionResets) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, TcpFlags{.syn = true}));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags.rst && sent[0].flags.ack);
    EXPECT_TRUE(handle->terminal());
}

// The closing states, from both sides. Steps: 'c' the relay closes, 'F' the application
// sends FIN (acknowledging everything we sent), 'f' it sends FIN acknowledging all but our
// FIN, 'A' it acknowledges our FIN, 'R' it resends its FIN.
struct CloseCase {
    const char* name;
    const char* steps;
    std::vector<TcpState> states;
    // Flags of the last packet we sent after each step ("" when nothing).
    std::vector<std::string> sent;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosingStates : public TcbFixture, public ::testing::WithParamInterface<CloseCase> {};

std::string flag_text(const std::vector<TunTcpSegment>& sent) {
    if (sent.empty()) return "";
    const auto& f = sent.back().flags;
    std::string s;
    if (f.rst) s += "R";
    if (f.fin) s += "F";
    if (f.ack) s += "A";
    return s;
}

TEST_P(ClosingStates, FollowTheTable) {
    establish();
    const CloseCase& c = GetParam();
    std::uint32_t peer = kPeerIsn + 1;
    for (std::size_t i = 0; c.steps[i] != '\0'; ++i) {
        switch (c.steps[i]) {
            case 'c': request_close(); break;
            case 'F':
                receive(seg(peer, tcb().snd_nxt, kFin));
                peer += 1;
                break;
            case 'f':
                receive(seg(peer, tcb().snd_ack, kFin));
                peer += 1;
                break;
            case 'R': receive(seg(peer - 1, tcb().snd_nxt, kFin)); break;
            case 'A': receive(seg(peer, tcb().snd_nxt, kAck)); break;
        }
        EXPECT_EQ(tcb().state, c.states[i]) << c.name << " step " << i;
        EXPECT_EQ(flag_text(writer->take()), c.sent[i]) << c.name << " step " << i;
        EXPECT_FALSE(tcb().aborted) << c.name << " step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingStates,
    ::testing::Values(
        CloseCase{"peer first", "FcA", {TcpState::CloseWait, TcpState::LastAck, TcpState::Closed}, {"A", "FA", ""}},
        CloseCase{"we first", "cAF", {TcpState::FinWait1, TcpState::FinWait2, TcpState::Closed}, {"FA", "", "A"}},
        CloseCase{"fin acknowledging ours", "cF", {TcpState::FinWait1, TcpState::Closed}, {"FA", "A"}},
        CloseCase{"simultaneous", "cfA", {TcpState::FinWait1, TcpState::Closing, TcpState::Closed}, {"FA", "A", ""}},
        CloseCase{"resent fin while closing", "cfR", {TcpState::FinWait1, TcpState::Closing, TcpState::Closing},
                  {"FA", "A", "A"}}),
    [](const auto& param_info) {
        std::string n = param_info.param.name;
        for (auto& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

TEST_F(TcbFixture, CloseWithUnsentDataSendsFinBehindTheLastSegment) {
    establish(0);
    queue_send("tail");
    request_close();
    EXPECT_EQ(tcb().state, TcpState::Established);
    EXPECT_TRUE(writer->take().empty());
    receive(seg(kPeerIsn + 1, iss() + 1, kAck, {}, 100));
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(text_of(sent[0].payload), "tail");
    EXPECT_TRUE(sent[1].flags.fin);
    EXPECT_EQ(sent[1].seq, iss() + 5);
    EXPECT_EQ(tcb().state, TcpState::FinWait1);
}

TEST_F(TcbFixture, ReadSideEndsAfterThePeersFin) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, kFin, "bye"));
    EXPECT_EQ(tcb().state, TcpState::CloseWait);
    EXPECT_TRUE(tcb().read_closed);
    EXPECT_TRUE(read_rx->try_recv().has_value());
    EXPECT_EQ(read_rx->try_recv().error(), runtime::ChannelError::SendClosed);
    EXPECT_EQ(text_of(handle->take_read_payload(100)), "bye");
}

TEST_F(TcbFixture, UnacknowledgedFinIsSentAgainOnTimeout) {
    establish();
    receive(seg(kPeerIsn + 1, iss() + 1, kFin));
    request_close();
    ASSERT_EQ(tcb().state, TcpState::LastAck);
    writer->take();
    driver.advance(201ms);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags.fin);
    EXPECT_EQ(sent[0].seq, iss() + 1);
    receive(seg(kPeerIsn + 2, iss() + 2, kAck));
    EXPECT_EQ(tcb().state, TcpState::Closed);
}

TEST_F(TcbFixture, IdleClosingStateIsResetAfter30s) {
    establish();
    request_close();
    receive(seg(kPeerIsn + 1, tcb().snd_nxt, kAck));
    ASSERT_EQ(tcb().state, TcpState::FinWait2);
    writer->take();
    driver.advance(29s);
    EXPECT_TRUE(writer->take().empty());
    driver.advance(2s);
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags.rst && sent[0].flags.ack);
    EXPECT_TRUE(handle->terminal());
    while (drain_rx->try_recv()) {
    }
    EXPECT_EQ(drain_rx->try_recv().error(), runtime::ChannelError::SendClosed);
}

TEST_F(TcbFixture, DroppedRecordLeavesItsTimerWithNothingToDo) {
    establish();
    request_close();
    receive(seg(kPeerIsn + 1, tcb().snd_nxt, kAck));
    writer->take();
    handle.reset();
    record.reset();
    driver.advance(31s);
    EXPECT_TRUE(writer->take().empty());
}

TEST_F(TcbFixture, AbortSendsResetAndEndsBothSignals) {
    establish();
    handle->abort();
    auto sent = writer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags.rst);
    EXPECT_TRUE(handle->terminal());
    EXPECT_EQ(read_rx->try_recv().error(), runtime::ChannelError::SendClosed);
    EXPECT_EQ(drain_rx->try_recv().error(), runtime::ChannelError::SendClosed);
}

const SocketId kIsnFlow{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};

std::optional<std::uint32_t> hash_in_another_process() {
    FILE* child = ::popen(TARVO_ISN_PROBE, "r");
    if (child == nullptr) return std::nullopt;
    unsigned v = 0;
    const bool read = std::fscanf(child, "%u", &v) == 1;
    if (::pclose(child) != 0 || !read) return std::nullopt;
    return v;
}

// Keys and secret come from the kernel per process: other processes hash the same flow
// differently (with fixed keys all the hashes would be equal).
TEST(TcbIsn, SecretsDifferPerProcess) {
    const auto first = hash_in_another_process();
    const auto second = hash_in_another_process();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_NE(*first, initial_sequence_hash(kIsnFlow));
}

TEST(TcbIsn, DependsOnTheFlow) {
    const SocketId a{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    SocketId b = a;
    b.destination->port = 50001;
    // Within the same clock tick range the difference comes from the keyed hash.
    const std::uint32_t x = initial_sequence_number(a);
    const std::uint32_t y = initial_sequence_number(b);
    const std::uint32_t x2 = initial_sequence_number(a);
    EXPECT_LT(static_cast<std::uint32_t>(x2 - x), 1u << 24);
    EXPECT_NE(x, y);
}

}  // namespace
}  // namespace net::tun::tcp::testing
