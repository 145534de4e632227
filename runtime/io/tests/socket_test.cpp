// Sockets of the runtime over loopback: interface binding rules, the stream's reads, writes
// and reset, and the batched UDP calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/sleep.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime/io/udp.hpp"
#include "runtime_testing/loopback_listener.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::Listener;
using testing::on_fresh_thread;

SocketAddr loopback(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// The iterator's own descriptor is listed too. It adds the same one to each call, so two results
// can be compared, but a single one is not exact.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Restores the process-wide default interface after a test changed it.
struct DefaultInterfaceGuard {
    // Sets no interface rather than an earlier value, and also runs when an ASSERT leaves the test
    // early.
    ~DefaultInterfaceGuard() { set_default_socket_bind_interface(std::nullopt); }
};

TEST(DefaultInterface, NamesAreNormalised) {
    DefaultInterfaceGuard guard;
    struct Case {
        std::optional<std::string_view> given;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {" eth0 ", "eth0"},
        {"\xc2\xa0wlan0\xe3\x80\x80", "wlan0"},  // no-break space, ideographic space
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A known value is stored first, so that a blank or absent name is seen to clear the
        // setting and not merely to leave it alone.
        set_default_socket_bind_interface("previous");
        set_default_socket_bind_interface(c.given);
        auto stored = default_socket_bind_interface();
        if (c.stored) {
            ASSERT_TRUE(stored) << c.given.value_or("(none)");
            EXPECT_EQ(*stored, *c.stored);
        } else {
            EXPECT_FALSE(stored) << c.given.value_or("(none)");
        }
    }
}

TEST(UdpBind, DefaultInterfaceAppliesOnlyToEphemeralWildcardBinds) {
    DefaultInterfaceGuard guard;
    set_default_socket_bind_interface("lo");
    on_fresh_thread([] {
        auto wildcard = UdpSocket::bind(SocketAddr::v4({0, 0, 0, 0}, 0));
        ASSERT_TRUE(wildcard) << wildcard.error().to_string();
        EXPECT_EQ(wildcard->bound_interface(), "lo");

        // Port 0 alone is not enough: this address is not the wildcard, so the socket reports no
        // interface although the default is still "lo".
        auto particular = UdpSocket::bind(loopback(0));
        ASSERT_TRUE(particular) << particular.error().to_string();
        EXPECT_EQ(particular->bound_interface(), std::nullopt);
    });
}

TEST(InterfaceBinding, UnknownInterfaceFailsAndClosesTheSocket) {
    on_fresh_thread([] {
        const std::size_t before = open_descriptors();
        // The spaces around the name are trimmed here as well, which is why the message below
        // shows it without them.
        auto tcp = connect_with_interface(loopback(9), " nosuch0 ");
        ASSERT_FALSE(tcp);
        EXPECT_EQ(tcp.error().kind(), common::IoErrorKind::NotFound);
        EXPECT_EQ(tcp.error().to_string(), "bind tcp socket to interface nosuch0: interface nosuch0 was not found");

        auto udp = UdpSocket::bind_with_interface(SocketAddr::v4({0, 0, 0, 0}, 0), "nosuch0");
        ASSERT_FALSE(udp);
        EXPECT_EQ(udp.error().kind(), common::IoErrorKind::NotFound);
        EXPECT_EQ(udp.error().to_string(), "bind udp socket to interface nosuch0: interface nosuch0 was not found");
        // Both failed calls must have closed the socket they had opened; a leaked one would raise
        // the count by one.
        EXPECT_EQ(open_descriptors(), before);
    });
}

TEST(TcpStream, ConnectOutcomes) {
    on_fresh_thread([] {
        Listener listener;
        auto connected = block_on(TcpStream::connect_async(loopback(listener.port)));
        ASSERT_TRUE(connected) << connected.error().to_string();
        auto local = connected->local_addr();
        ASSERT_TRUE(local);
        // Only the address is compared, because the kernel picks the local port.
        EXPECT_EQ(local->address, loopback(0).address);

        const std::uint16_t closed_port = listener.port;
        // With the listener closed nothing accepts on this port, so the loopback connect is
        // refused at once instead of timing out.
        listener.fd.reset();
        auto refused = block_on(TcpStream::connect_async(loopback(closed_port)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), common::IoErrorKind::ConnectionRefused);
    });
}

TEST(TcpStream, AForcedWakeDoesNotFinishAConnectInProgress) {
    on_fresh_thread([] {
        // With a backlog of 0 the listener takes one connection; the next SYN is dropped, so
        // the second connect stays in progress.
        Listener listener;
        ::listen(listener.fd.get(), 0);
        // This connection is never accepted, so it keeps the listener's only queue place taken for
        // the rest of the test.
        auto first = block_on(TcpStream::connect_async(loopback(listener.port)));
        ASSERT_TRUE(first);
        auto outcome = block_on([](std::uint16_t port) -> Task<std::size_t> {
            auto connect = TcpStream::connect_async(loopback(port));
            // The 50 ms let the second connect start waiting before the forced wake. The 300 ms
            // after it leave time for a connect that wrongly takes the wake for completion to win
            // the race.
            auto network_change = []() -> Task<void> {
                co_await sleep(std::chrono::milliseconds(50));
                wake_all_io_hanged_futures_due_to_network_changed();
                co_await sleep(std::chrono::milliseconds(300));
            }();
            auto raced = co_await select(connect, network_change);
            co_return raced.index();
        }(listener.port));
        // Index 1 is the timer task: the connect was still pending about 350 ms after the start.
        // Index 0 would mean that it had finished, with success or with an error.
        EXPECT_EQ(outcome, 1u) << "the connect reported a socket that is not connected";
    });
}

TEST(TcpStream, ReadsUntilEndOfStream) {
    on_fresh_thread([] {
        Listener listener;
        auto stream = block_on(TcpStream::connect_async(loopback(listener.port)));
        ASSERT_TRUE(stream);
        common::OwnedFd server = listener.accept();
        std::thread writer([&] {
            ::send(server.get(), "hello", 5, MSG_NOSIGNAL);
            ::shutdown(server.get(), SHUT_WR);
        });
        zbytes::BytesListWriter buffer(64);
        std::size_t total = 0;
        bool eof = false;
        // The five bytes and the end of stream may come in one read or in several, so both fields
        // are taken from each result and the bytes are added up.
        while (!eof) {
            auto read = block_on(stream->read_into(buffer));
            ASSERT_TRUE(read) << read.error().to_string();
            total += read->bytes;
            eof = read->eof;
        }
        writer.join();
        EXPECT_EQ(total, 5u);
        std::vector<std::uint8_t> out;
        buffer.list().write_all_to_vec_and_clear(out);
        EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
    });
}

TEST(TcpStream, OneWriteTakesAtMostSixteenChunks) {
    on_fresh_thread([] {
        Listener listener;
        auto stream = block_on(TcpStream::connect_async(loopback(listener.port)));
        ASSERT_TRUE(stream);
        common::OwnedFd server = listener.accept();

        zbytes::BytesList empty;
        // An empty list is a successful write of 0 bytes, not an error.
        auto none = block_on(stream->write_bytes_list(empty));
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0u);

        zbytes::BytesList list;
        // Twenty chunks of 10 bytes make 200. One call takes the first 16, so it reports 160 and
        // leaves 40 in the list; a caller with more chunks has to call again.
        for (int i = 0; i < 20; ++i) list.push(zbytes::Bytes::with_size(10));
        auto written = block_on(stream->write_bytes_list(list));
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_EQ(*written, 160u);
        EXPECT_EQ(list.len(), 40u);
    });
}

TEST(TcpStream, ResetReachesThePeerAsConnectionReset) {
    on_fresh_thread([] {
        Listener listener;
        auto stream = block_on(TcpStream::connect_async(loopback(listener.port)));
        ASSERT_TRUE(stream);
        common::OwnedFd server = listener.accept();
        auto [read_half, write_half] = stream->split();
        write_half.reset();
        char byte;
        // The blocking recv waits for the reset to arrive. An ordinary close would give 0 here,
        // the end of stream, instead of -1 with ECONNRESET.
        EXPECT_EQ(::recv(server.get(), &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
    });
}

// Two loopback sockets on ports chosen by the kernel. `to` is read back after the bind, since the
// receiver's port is not known before.
struct UdpPair {
    UdpSocket receiver;
    UdpSocket sender;
    SocketAddr to;

    static UdpPair make() {
        auto receiver = UdpSocket::bind(loopback(0));
        auto sender = UdpSocket::bind(loopback(0));
        EXPECT_TRUE(receiver && sender);
        return UdpPair{*receiver, *sender, *receiver->local_addr()};
    }
};

TEST(UdpBatch, ReceiveCutsTheBufferIntoEqualSlices) {
    on_fresh_thread([] {
        UdpPair pair = UdpPair::make();
        const std::uint8_t payload[5] = {1, 2, 3, 4, 5};
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(pair.sender.send_to(payload, pair.to));

        std::array<UdpRecvMeta, 4> meta{};
        std::array<std::uint8_t, 10> buffer;
        // The fill value differs from every payload byte, so an untouched byte can be told from a
        // received one.
        buffer.fill(0xee);
        auto got = block_on(pair.receiver.recv_batch(meta, 4, buffer));
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_GE(*got, 1u);
        // Each datagram has 5 bytes but its slice only 2. The length is the number of bytes
        // stored, and the rest of the datagram is lost.
        for (std::size_t i = 0; i < *got; ++i) EXPECT_EQ(meta[i].len, 2u);
        // Four slices of 10 / 4 = 2 bytes: the last two bytes are never offered.
        EXPECT_EQ(buffer[8], 0xee);
        EXPECT_EQ(buffer[9], 0xee);

        // Three bytes for four slices give 3 / 4 = 0 bytes each, so the call is refused instead of
        // receiving into empty slices.
        std::array<std::uint8_t, 3> tiny{};
        auto too_small = pair.receiver.try_recv_batch(meta, 4, tiny);
        ASSERT_FALSE(too_small);
        EXPECT_EQ(too_small.error().kind(), common::IoErrorKind::InvalidInput);
        EXPECT_EQ(too_small.error().to_string(), "udp batch data buffer is too small");
    });
}

TEST(UdpBatch, CoalescedSendArrivesAsSeparateDatagrams) {
    on_fresh_thread([] {
        UdpPair pair = UdpPair::make();
        std::vector<std::uint8_t> full(100, 7), short_one(40, 8), other(100, 9);
        // The sender's own address serves as the other destination, so the sixth datagram never
        // reaches the receiver and the loop below waits for five.
        const SocketAddr elsewhere = pair.sender.local_addr().value();
        // Four full-size and one shorter datagram to one destination form one send; the
        // datagram to another destination after them goes alone.
        std::vector<UdpDatagram> batch;
        for (int i = 0; i < 4; ++i) batch.push_back({pair.to, full, std::nullopt});
        batch.push_back({pair.to, short_one, std::nullopt});
        batch.push_back({elsewhere, other, std::nullopt});
        auto sent = pair.sender.try_send_batch(batch);
        ASSERT_TRUE(sent) << sent.error().to_string();
        // The result counts datagrams, not system calls: five in the coalesced send and one alone.
        EXPECT_EQ(*sent, 6u);

        std::vector<std::size_t> sizes;
        std::array<UdpRecvMeta, 8> meta{};
        // Eight slices of 200 bytes, each with room for the largest datagram of 100, so a wrong
        // split would show in the sizes and not be cut off.
        std::vector<std::uint8_t> buffer(8 * 200);
        // A batch may return fewer datagrams than there are slices, so sizes are collected over as
        // many calls as it takes.
        while (sizes.size() < 5) {
            auto got = block_on(pair.receiver.recv_batch(meta, 8, buffer));
            ASSERT_TRUE(got);
            for (std::size_t i = 0; i < *got; ++i) sizes.push_back(meta[i].len);
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 100, 100, 40}));
    });
}

TEST(UdpBatch, ReceiveOffloadHandsOverACoalescedSendAsOneRunWithItsSegmentSize) {
    on_fresh_thread([] {
        UdpPair pair = UdpPair::make();
        // Offload depends on the kernel. It is switched on before anything is sent, so that the
        // whole batch can arrive as a run.
        if (!pair.receiver.enable_receive_offload()) GTEST_SKIP() << "the kernel has no UDP receive offload";
        std::vector<std::uint8_t> bytes(4 * 100 + 40);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        std::vector<UdpDatagram> batch;
        // The 440 bytes are cut at 0, 100, 200, 300 and 400, which gives four datagrams of 100
        // bytes and a last one of 40.
        for (std::size_t at = 0; at < bytes.size(); at += 100) {
            batch.push_back({pair.to, std::span(bytes).subspan(at, std::min<std::size_t>(100, bytes.size() - at)),
                             std::nullopt});
        }
        auto sent = pair.sender.try_send_batch(batch);
        ASSERT_TRUE(sent) << sent.error().to_string();
        ASSERT_EQ(*sent, 5u);

        // Whatever the kernel coalesced, the runs cut at their segment size give the
        // datagrams back in order, byte for byte.
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::array<UdpRecvMeta, 4> meta{};
        // With offload one slice may receive a whole run and not just one datagram, so each of the
        // four gets 65535 bytes. The same stride finds slice i again below.
        std::vector<std::uint8_t> buffer(4 * 65535);
        while (datagrams.size() < 5) {
            auto got = block_on(pair.receiver.recv_batch(meta, meta.size(), buffer));
            ASSERT_TRUE(got) << got.error().to_string();
            for (std::size_t i = 0; i < *got; ++i) {
                // A segment size of 0 marks a single datagram, taken whole. Otherwise the run is
                // cut: length 440 with segment size 100 gives four pieces of 100 and, through the
                // min below, one of 40.
                const std::size_t step = meta[i].segment_size == 0 ? meta[i].len : meta[i].segment_size;
                for (std::size_t at = 0; at < meta[i].len; at += step) {
                    const auto start = buffer.begin() + static_cast<std::ptrdiff_t>(i * 65535 + at);
                    datagrams.emplace_back(start, start + static_cast<std::ptrdiff_t>(std::min(step, meta[i].len - at)));
                }
            }
        }
        std::vector<std::uint8_t> joined;
        for (const auto& d : datagrams) joined.insert(joined.end(), d.begin(), d.end());
        EXPECT_EQ(joined, bytes);
        // The joined bytes alone would not show where the cuts fell; the short last piece shows
        // that the final boundary was kept.
        EXPECT_EQ(datagrams.back().size(), 40u);
    });
}

TEST(UdpBatch, BatchesLongerThanOneSystemCallArriveWholeAndInOrder) {
    on_fresh_thread([] {
        UdpPair pair = UdpPair::make();
        auto second = UdpSocket::bind(loopback(0));
        ASSERT_TRUE(second);
        const SocketAddr destinations[2] = {pair.to, *second->local_addr()};
        // Alternating destinations: nothing coalesces, so 150 datagrams need several calls.
        constexpr std::size_t kCount = 150;
        std::vector<std::vector<std::uint8_t>> payloads;
        std::vector<UdpDatagram> batch;
        // Lengths run from 10 to 16, and each payload is filled with its own index. All 150
        // indexes fit in a byte, so a lost, repeated or swapped datagram changes the comparison
        // below.
        for (std::size_t i = 0; i < kCount; ++i) payloads.emplace_back(10 + i % 7, static_cast<std::uint8_t>(i));
        for (std::size_t i = 0; i < kCount; ++i) batch.push_back({destinations[i % 2], payloads[i], std::nullopt});
        auto sent = pair.sender.try_send_batch(batch);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(*sent, kCount);

        // These are copies of the two sockets, and they must read from the same queues as the
        // originals.
        UdpSocket receivers[2] = {pair.receiver, *second};
        for (std::size_t which = 0; which < 2; ++which) {
            std::vector<std::vector<std::uint8_t>> arrived;
            std::array<UdpRecvMeta, 16> meta{};
            // Sixteen slices of 64 bytes, more than the longest payload of 16, so nothing is
            // truncated.
            std::vector<std::uint8_t> buffer(16 * 64);
            // Destinations alternate, so each receiver gets half of the batch, 75 datagrams.
            while (arrived.size() < kCount / 2) {
                auto got = block_on(receivers[which].recv_batch(meta, meta.size(), buffer));
                ASSERT_TRUE(got) << got.error().to_string();
                for (std::size_t i = 0; i < *got; ++i) {
                    const auto slice = buffer.begin() + static_cast<std::ptrdiff_t>(i * 64);
                    arrived.emplace_back(slice, slice + static_cast<std::ptrdiff_t>(meta[i].len));
                }
            }
            // Receiver 0 got the even indexes and receiver 1 the odd ones: for receiver 1, arrival
            // 3 must be payload 2 * 3 + 1 = 7.
            for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i], payloads[2 * i + which]) << i;
        }
    });
}

TEST(UdpSocket, EveryOperationFailsAfterClose) {
    on_fresh_thread([] {
        UdpPair pair = UdpPair::make();
        pair.sender.close();
        const std::uint8_t byte = 1;
        // The receiver is still open, so the failure comes from the closed sender alone. It is
        // reported as NotConnected with a fixed text, not as a system error for a bad descriptor.
        auto sent = pair.sender.send_to(std::span(&byte, 1), pair.to);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), common::IoErrorKind::NotConnected);
        EXPECT_EQ(sent.error().to_string(), "udp socket is closed");
        EXPECT_FALSE(pair.sender.local_addr());
        std::array<UdpRecvMeta, 1> meta{};
        std::array<std::uint8_t, 8> buffer{};
        EXPECT_FALSE(pair.sender.try_recv_batch(meta, 1, buffer));
    });
}

}  // namespace
}  // namespace runtime
