// Segment reception under arbitrary segments, reads, writes, closes and clock moves. The
// endpoint must never break its own bookkeeping or write an unreadable packet.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "fuzz_input.hpp"
#include "tcb_doubles.hpp"

namespace {

using namespace net::tun;
using namespace net::tun::tcp;

using Input = net::tun::fuzzing::FuzzInput;

// Aborting turns a broken rule into a crash, which libFuzzer reports along with the input that
// caused it. Unlike assert, the check stays in when NDEBUG is defined.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

// Recomputes from the queues what the endpoint tracks in counters, so drift shows at the step that
// caused it. The caller holds the borrow.
void check_invariants(RuntimeTunTcbShared& r, testing::CapturingWriter& w) {
    const RuntimeTunTcb& t = r.tcb;
    std::size_t ooo = 0;
    for (const auto& [key, seg] : t.out_of_order) {
        ooo += seg.payload.len();
        check(key == seg.seq, "out-of-order key is its segment's seq");
        // An aborted connection stops draining; nothing reads its buffers again.
        if (t.rcv_nxt && !t.aborted) check(seq_lt(*t.rcv_nxt, key), "out-of-order keys lie after rcv_nxt");
    }
    check(ooo == t.out_of_order_bytes, "out-of-order byte count");
    if (!t.aborted && t.state != TcpState::Listen) {
        // Unacknowledged payload never exceeds the sequence space in flight.
        check(t.unacked.len() <= r.in_flight(), "unacked fits in flight");
    }
    // take() does the parsing and counts failures in unparsable, so it has to run before the
    // check. It also empties the capture between steps.
    w.take();
    check(w.unparsable == 0, "every packet parses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initialiser runs once per process, at the first input.
    static const bool quiet = [] {
        // Out-of-window segments are logged at error level; the fuzzer makes thousands.
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    Input in(data, size);
    const SocketId id{runtime::SocketAddr::v4({198, 18, 0, 9}, 443), runtime::SocketAddr::v4({198, 18, 0, 1}, 50000)};
    testing::FakeDriver driver;
    auto writer = std::make_shared<testing::CapturingWriter>();
    // Both receivers live here for the whole run, so signals have somewhere to go and can be
    // drained after a step.
    auto [rtx, rrx] = runtime::unbounded<Signal>();
    auto [dtx, drx] = runtime::bounded<Signal>(1);
    TcbRef record = RuntimeTunTcbShared::create(id, 1, std::move(rtx), std::move(dtx), writer, false, &driver);
    RuntimeTunTcpConnectionHandle handle(record);
    // Any 32-bit start is possible, including one just below the wrap to zero.
    const std::uint32_t peer_isn = in.u32();

    int steps = 0;
    // The increment comes before the comparison, so at most 255 steps run.
    while (!in.empty() && ++steps < 256) {
        const std::uint8_t op = in.u8();
        switch (op % 8) {
            case 0: case 1: case 2: case 3: {
                // A segment near the expected sequence and acknowledgment numbers.
                TunTcpSegment s;
                s.id = id;
                std::uint32_t rcv_nxt = peer_isn;
                std::uint32_t snd_nxt = 0;
                {
                    // The borrow ends with this block, before the handle is asked to receive on
                    // the same record.
                    auto r = record->borrow_mut();
                    // Until a SYN has set rcv_nxt, segments are aimed around peer_isn.
                    rcv_nxt = r->tcb.rcv_nxt.value_or(peer_isn);
                    snd_nxt = r->tcb.snd_nxt;
                }
                // The signed cast gives offsets from -32768 to 32767: 0xffff becomes -1 and,
                // modulo 2^32, yields rcv_nxt - 1. The acknowledgment moves by -128 to 127.
                s.seq = rcv_nxt + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
                s.ack = snd_nxt + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
                const std::uint8_t f = in.u8();
                // RST also needs the top bit of op, which op % 8 ignores, so resets stay rarer
                // than the other flags.
                s.flags = TcpFlags{.fin = (f & 1) != 0, .syn = (f & 2) != 0, .rst = (f & 4) != 0 && (op & 0x80) != 0,
                                   .psh = (f & 8) != 0, .ack = (f & 16) != 0};
                s.window = in.u16();
                // Lengths are multiples of four from 0 to 40, the most a TCP header can carry.
                s.options_len = static_cast<std::uint8_t>((in.u8() % 11) * 4);
                for (std::size_t i = 0; i < s.options_len; ++i) s.options[i] = in.u8();
                const std::size_t len = std::size_t{in.u8()} * 11;
                s.payload = zbytes::Bytes::with_size(len);
                for (auto& b : s.payload.as_mut_slice()) b = static_cast<std::uint8_t>(len);
                (void)handle.receive_segment(std::move(s));
                break;
            }
            case 4:
                (void)handle.take_read_payload(std::size_t{in.u16()});
                break;
            case 5: {
                auto r = record->borrow_mut();
                // Between 1 and 6000 bytes, so the queued chunk is not empty.
                const std::size_t n = std::size_t{in.u16()} % 6000 + 1;
                zbytes::Bytes chunk = zbytes::Bytes::with_headroom(n, in.u8() % 2 ? 80 : 0);
                r->tcb.unsent.push(std::move(chunk));
                if (r->in_flight() < r->scaled_send_window()) {
                    (void)r->send_path();
                } else {
                    r->note_window_full_if_needed();
                }
                // These calls go to the record directly, so the step reschedules the timer itself.
                r->reschedule_timer();
                break;
            }
            case 6: {
                auto r = record->borrow_mut();
                r->request_close();
                r->reschedule_timer();
                break;
            }
            case 7:
                // One value in 256 aborts; the others move the clock by up to 262140 ms and run
                // the timers that fall due.
                if (in.u8() == 0xff) {
                    handle.abort();
                } else {
                    driver.advance(std::chrono::milliseconds(std::size_t{in.u16()} * 4));
                }
                break;
        }
        auto r = record->borrow_mut();
        check_invariants(*r, *writer);
        // The drain channel holds a single signal, so emptying it makes room for the next step's.
        while (rrx.try_recv()) {
        }
        while (drx.try_recv()) {
        }
    }
    return 0;
}
