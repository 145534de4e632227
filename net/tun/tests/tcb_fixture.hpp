/*
 * Sets up one endpoint record with a captured writer and a fake clock, and drives it from a test.
 * Segments made by seg go in through receive, and what the endpoint sends is read back from
 * writer. A test normally calls establish first, which performs the handshake with the peer at
 * kPeerIsn, and then uses queue_send and request_close to act on the local side. Those two work on
 * the record directly and reschedule its timer themselves.
 */
#pragma once
// A scripted endpoint over the test doubles, with helpers that play the application's side
// of the connection.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/tun/packet.hpp"
#include "net/tun/tcb.hpp"
#include "tcb_doubles.hpp"

namespace net::tun::tcp::testing {

inline std::string text_of(const zbytes::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.as_slice().data()), b.len());
}

// Takes the list by value, because reading it out empties it.
inline std::string text_of(zbytes::BytesList list) {
    std::vector<std::uint8_t> v;
    list.write_all_to_vec_and_clear(v);
    return std::string(v.begin(), v.end());
}

class TcbFixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kPeerIsn = 1000;

    TcbFixture() {
        auto [rtx, rrx] = runtime::unbounded<Signal>();
        auto [dtx, drx] = runtime::bounded<Signal>(1);
        // The receivers are kept as members so that the channels stay connected for the whole
        // test.
        read_rx.emplace(std::move(rrx));
        drain_rx.emplace(std::move(drx));
        record = RuntimeTunTcbShared::create(id, 7, std::move(rtx), std::move(dtx), writer, false, &driver);
        handle.emplace(record);
    }

    // Every packet the endpoint wrote must read back as a TCP segment.
    void TearDown() override { EXPECT_EQ(writer->unparsable, 0); }

    SocketId id{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    // Declared before record and so destroyed after it, since the record is given a plain pointer
    // to the driver.
    FakeDriver driver;
    std::shared_ptr<CapturingWriter> writer = std::make_shared<CapturingWriter>();
    std::optional<SignalReceiver> read_rx;
    std::optional<SignalReceiver> drain_rx;
    TcbRef record;
    std::optional<RuntimeTunTcpConnectionHandle> handle;

    // The borrow ends on return, so the next call can borrow again; the reference lasts as long as
    // the record.
    RuntimeTunTcb& tcb() { return record->borrow_mut()->tcb; }
    std::uint32_t iss() { return tcb().iss; }

    // A segment from the application.
    TunTcpSegment seg(std::uint32_t seq, std::uint32_t ack, TcpFlags flags, std::string payload = {},
                      std::uint16_t window = 0xffff) {
        TunTcpSegment s;
        s.id = id;
        s.seq = seq;
        s.ack = ack;
        s.flags = flags;
        s.window = window;
        s.source_port = 50000;
        s.destination_port = 443;
        s.payload = zbytes::Bytes::with_size(payload.size());
        if (!payload.empty()) std::memcpy(s.payload.as_mut_slice().data(), payload.data(), payload.size());
        return s;
    }

    void receive(TunTcpSegment s) { ASSERT_TRUE(handle->receive_segment(std::move(s)).has_value()); }

    // SYN with window scale 7, then the handshake ACK; the capture is emptied.
    void establish(std::uint16_t window = 0xffff) {
        auto syn = seg(kPeerIsn, 0, TcpFlags{.syn = true}, {}, window);
        // A no-operation byte, then window scale: kind 3, length 3, shift 7. A later window of
        // 0xffff thus means 65535 * 128 = 8388480 bytes.
        const std::uint8_t opts[4] = {1, 3, 3, 7};
        std::memcpy(syn.options.data(), opts, 4);
        syn.options_len = 4;
        receive(std::move(syn));
        // A SYN takes up one sequence number, so both sides continue at their initial number plus
        // one.
        receive(seg(kPeerIsn + 1, iss() + 1, TcpFlags{.ack = true}, {}, window));
        ASSERT_EQ(tcb().state, TcpState::Established);
        writer->take();
    }

    // What the relay's sink would queue: chunks of at most `chunk` bytes with header room.
    void queue_send(std::string data, std::size_t chunk_size = kSegmentSize) {
        auto r = record->borrow_mut();
        for (std::size_t at = 0; at < data.size(); at += chunk_size) {
            // The last chunk takes the remainder: 2500 bytes in chunks of 1000 give 1000, 1000 and
            // 500.
            const std::size_t n = std::min(chunk_size, data.size() - at);
            zbytes::Bytes chunk = zbytes::Bytes::with_headroom(n, 80);
            std::memcpy(chunk.as_mut_slice().data(), data.data() + at, n);
            r->tcb.unsent.push(std::move(chunk));
        }
        // With the peer's window used up, the data stays queued and the full window is noted
        // instead.
        if (r->in_flight() < r->scaled_send_window()) {
            ASSERT_TRUE(r->send_path().has_value());
        } else {
            r->note_window_full_if_needed();
        }
        r->reschedule_timer();
    }

    void request_close() {
        auto r = record->borrow_mut();
        r->request_close();
        r->reschedule_timer();
    }
};

}  // namespace net::tun::tcp::testing
