#pragma once
// A scripted endpoint: a capturing device writer, a fake clock that fires the record's
// timer, and helpers that play the application's side of the connection.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/tun/packet.hpp"
#include "net/tun/tcb.hpp"

namespace net::tun::tcp::testing {

class CapturingWriter final : public TunPacketWriter {
public:
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        ++calls;
        if (fail_next > 0) {
            --fail_next;
            return common::io_fail_errno(ENOBUFS);
        }
        std::size_t total = 0;
        for (const auto& p : packets) {
            if (drop_every > 0 && ++data_seen % drop_every == 0) {
                continue;
            }
            packets_.emplace_back(p.begin(), p.end());
            total += p.size();
        }
        return total;
    }

    // Every packet written so far, parsed, and forgotten.
    std::vector<TunTcpSegment> take() {
        std::vector<TunTcpSegment> out;
        for (auto& raw : packets_) {
            auto parsed = packet::parse_ipv4_tcp(zbytes::Bytes::from_vec_with_start(raw, 0));
            EXPECT_TRUE(parsed.has_value());
            if (parsed) out.push_back(std::move(*parsed));
        }
        packets_.clear();
        return out;
    }
    std::vector<std::vector<std::uint8_t>>& raw() { return packets_; }

    int calls = 0;
    int fail_next = 0;
    int drop_every = 0;
    int data_seen = 0;

private:
    std::vector<std::vector<std::uint8_t>> packets_;
};

class FakeDriver final : public TcbTimerDriver {
public:
    runtime::Time now() override { return clock; }
    void arm(TcbWeak record, runtime::Time deadline, std::uint64_t generation) override {
        armed.push_back({std::move(record), deadline, generation});
    }
    // Moves the clock on and runs every timer that falls due on the way, in deadline order.
    void advance(runtime::Duration d) {
        const runtime::Time end = *clock.add_duration(d);
        for (;;) {
            auto due = armed.end();
            for (auto it = armed.begin(); it != armed.end(); ++it) {
                if (it->deadline <= end && (due == armed.end() || it->deadline < due->deadline)) due = it;
            }
            if (due == armed.end()) break;
            Armed a = std::move(*due);
            armed.erase(due);
            if (clock < a.deadline) clock = a.deadline;
            if (auto next = timer_wake(a.record, a.deadline, a.generation)) {
                armed.push_back({a.record, *next, a.generation});
            }
        }
        clock = end;
    }

    struct Armed {
        TcbWeak record;
        runtime::Time deadline;
        std::uint64_t generation;
    };
    runtime::Time clock{100, 0};
    std::vector<Armed> armed;
};

inline std::string text_of(const zbytes::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.as_slice().data()), b.len());
}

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
        read_rx.emplace(std::move(rrx));
        drain_rx.emplace(std::move(drx));
        record = RuntimeTunTcbShared::create(id, 7, std::move(rtx), std::move(dtx), writer, false, &driver);
        handle.emplace(record);
    }

    SocketId id{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    FakeDriver driver;
    std::shared_ptr<CapturingWriter> writer = std::make_shared<CapturingWriter>();
    std::optional<SignalReceiver> read_rx;
    std::optional<SignalReceiver> drain_rx;
    TcbRef record;
    std::optional<RuntimeTunTcpConnectionHandle> handle;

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
        const std::uint8_t opts[4] = {1, 3, 3, 7};
        std::memcpy(syn.options.data(), opts, 4);
        syn.options_len = 4;
        receive(std::move(syn));
        receive(seg(kPeerIsn + 1, iss() + 1, TcpFlags{.ack = true}, {}, window));
        ASSERT_EQ(tcb().state, TcpState::Established);
        writer->take();
    }

    // What the relay's sink would queue: chunks of at most 1,320 bytes with header room.
    void queue_send(std::string data) {
        auto r = record->borrow_mut();
        for (std::size_t at = 0; at < data.size(); at += kSegmentSize) {
            const std::size_t n = std::min(kSegmentSize, data.size() - at);
            zbytes::Bytes chunk = zbytes::Bytes::with_headroom(n, 80);
            std::memcpy(chunk.as_mut_slice().data(), data.data() + at, n);
            r->tcb.unsent.push(std::move(chunk));
        }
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
