// The TUN callbacks of the C interface apart from the engine: the reader loop over a host's
// read callback and the packet writer over its write callback.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "vpn_stack/c_api/ffi_tun.hpp"
#include "vpn_stack/c_api/socket_table.hpp"

namespace vpn_stack::ffi {
namespace {

// Answers from a script, one per call: a length to report (filled with its own value), or
// false to stop.
struct ReadScript {
    // Used from the front, one per call. A length is removed once reported, but a stop answer
    // stays, so a further call would stop again; an empty script stops too.
    std::deque<std::optional<std::size_t>> answers;
    int calls = 0;
};

// The context pointer carries the script, since a plain function pointer has no state of its own.
// Each call also checks what the reader promises its callback: the full buffer size and an output
// length already reset to 0.
bool scripted_read(void* context, std::uint8_t* buf, std::size_t capacity, std::size_t* out_len) {
    auto* script = static_cast<ReadScript*>(context);
    ++script->calls;
    EXPECT_EQ(capacity, kFfiTunReadBuffer);
    EXPECT_EQ(*out_len, 0u);
    if (script->answers.empty() || !script->answers.front()) {
        return false;
    }
    const std::size_t len = *script->answers.front();
    script->answers.pop_front();
    // The fill is capped at the buffer size while the uncapped length is still reported, so an
    // oversized answer can be played without writing past the buffer. A length of 1444 (0x5A4)
    // fills with 0xA4.
    std::memset(buf, static_cast<int>(len & 0xFF), std::min(len, capacity));
    *out_len = len;
    return true;
}

// Takes only what is already queued, without waiting, so it must run after the reader has
// returned. The first byte of each packet must match the low byte of its length, which ties the
// contents to the read that produced them.
std::vector<std::size_t> drain(runtime::Receiver<zbytes::Bytes>& receiver) {
    std::vector<std::size_t> lengths;
    while (auto packet = receiver.try_recv()) {
        lengths.push_back(packet->len());
        EXPECT_EQ(packet->as_slice()[0], static_cast<std::uint8_t>(packet->len() & 0xFF));
    }
    return lengths;
}

TEST(FfiTunReader, ZeroIsPolledAgainFalseAndOversizedLengthsEndTheReader) {
    struct Case {
        const char* name;
        std::deque<std::optional<std::size_t>> answers;
        std::vector<std::size_t> delivered;
        // Includes the call that ended the reader: 60 followed by a stop makes 2, and the 70
        // behind it is never asked for.
        int calls;
    };
    const std::vector<Case> cases = {
        {"false ends", {60, std::nullopt, 70}, {60}, 2},
        {"zero is polled again", {0, 0, 1444, std::nullopt}, {1444}, 4},
        {"1445 ends after one error line", {40, 1445, 50}, {40}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadScript script{c.answers};
        auto [sender, receiver] = runtime::unbounded<zbytes::Bytes>();
        // Runs the loop on the test's own thread, so its return means that every packet is queued
        // and the call count is final.
        run_ffi_tun_reader(&scripted_read, &script, std::move(sender));
        EXPECT_EQ(drain(receiver), c.delivered);
        EXPECT_EQ(script.calls, c.calls);
    }
}

TEST(FfiTunReader, EndsWhenTheEngineNoLongerReads) {
    ReadScript script{{10, 20, 30}};
    auto [sender, receiver] = runtime::unbounded<zbytes::Bytes>();
    { auto gone = std::move(receiver); }
    // The receiver is already gone, so handing over the first packet of 10 bytes fails and the
    // loop ends with 20 and 30 unread.
    run_ffi_tun_reader(&scripted_read, &script, std::move(sender));
    EXPECT_EQ(script.calls, 1);
}

TEST(FfiTunReader, RunsOnItsOwnNamedThread) {
    struct Seen {
        std::atomic<bool> done{false};
        char name[16] = {};
    };
    // The callback is a lambda without captures, as a function pointer requires, so it can reach
    // only static storage. That storage also outlives a reader thread that is still running when
    // an assertion gives up.
    static Seen seen;
    auto read = [](void*, std::uint8_t*, std::size_t, std::size_t*) -> bool {
        pthread_getname_np(pthread_self(), seen.name, sizeof(seen.name));
        // Set after the name is filled in: the waiting thread reads the name only once it has seen
        // this flag.
        seen.done = true;
        return false;
    };
    auto [sender, receiver] = runtime::unbounded<zbytes::Bytes>();
    ASSERT_TRUE(spawn_ffi_tun_reader(read, nullptr, std::move(sender)));
    // Waits at most 2000 × 5 ms, about 10 seconds.
    for (int i = 0; i < 2000 && !seen.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(seen.done);
    EXPECT_STREQ(seen.name, "ffi-tun-reader");
}

struct WriteLog {
    std::vector<std::vector<std::vector<std::uint8_t>>> batches;
    const void* first_data = nullptr;
    bool answer = true;
};

// Copies the bytes of each packet for comparison after the call, but keeps the first packet's
// address as well, since only the address can show whether the writer made a copy.
bool logging_write(void* context, const VpnStackPacket* packets, std::size_t count) {
    auto* log = static_cast<WriteLog*>(context);
    auto& batch = log->batches.emplace_back();
    for (std::size_t i = 0; i < count; ++i) {
        batch.emplace_back(packets[i].data, packets[i].data + packets[i].len);
    }
    log->first_data = count ? packets[0].data : nullptr;
    return log->answer;
}

TEST(FfiTunWriter, OneCallbackPerBatchInOrderWithoutCopies) {
    std::vector<std::vector<std::uint8_t>> packets;
    // Packet i holds i + 1 bytes of value i, so a swapped, cut or merged packet changes the
    // comparison.
    for (std::uint8_t i = 0; i < 10; ++i) packets.push_back(std::vector<std::uint8_t>(i + 1u, i));
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{10}}) {
        SCOPED_TRACE(count);
        WriteLog log;
        FfiTunPacketWriter writer(&logging_write, &log);
        std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.begin() + static_cast<long>(count));
        ASSERT_TRUE(writer.write_vectored(spans));
        // Holds for the empty batch as well: count 0 still gives one callback, with no packets.
        ASSERT_EQ(log.batches.size(), 1u);
        EXPECT_EQ(log.batches[0], std::vector<std::vector<std::uint8_t>>(packets.begin(),
                                                                         packets.begin() + static_cast<long>(count)));
        if (count) {
            EXPECT_EQ(log.first_data, packets[0].data());
        }
    }
}

TEST(FfiTunWriter, AFailedCallbackIsAnOtherError) {
    WriteLog log;
    log.answer = false;
    FfiTunPacketWriter writer(&logging_write, &log);
    const std::uint8_t byte = 1;
    const std::span<const std::uint8_t> one(&byte, 1);
    auto written = writer.write_vectored(std::span(&one, 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), common::IoErrorKind::Other);
    EXPECT_EQ(written.error().to_string(), "ffi tun write callback failed");
}

// The numbers are the Linux kernel's TCP states; 0 and 12 are the neighbours just outside the
// range 1 to 11.
TEST(SocketTable, TcpStateNames) {
    const std::vector<std::pair<int, std::string_view>> cases = {
        {1, "ESTABLISHED"}, {2, "SYN_SENT"}, {3, "SYN_RCVD"}, {4, "FIN_WAIT_1"}, {5, "FIN_WAIT_2"},
        {6, "TIME_WAIT"},   {7, "CLOSED"},   {8, "CLOSE_WAIT"}, {9, "LAST_ACK"}, {10, "LISTEN"},
        {11, "CLOSING"},    {12, "__UNKNOWN"}, {0, "__UNKNOWN"}};
    for (const auto& [state, name] : cases) EXPECT_EQ(tcp_state_name(state), name) << state;
}

}  // namespace
}  // namespace vpn_stack::ffi
