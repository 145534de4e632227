// A stream read that comes back short stops without asking the kernel again. The end of
// the peer's stream must still be found: the edge-triggered poller reports data and the
// peer's FIN (or reset) that arrive together in one event and never again, so a reader that
// stopped after the data has only the kept hang-up to go on.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/future.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/loopback_listener.hpp"
#include "runtime_testing/test_support.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing::Listener;
using testing::on_fresh_thread;

// What the peer does while the stream's reader waits.
enum class PeerStep { Data, Fin, DataAndFin, DataAndReset };

// Does `step` on the peer's socket, then waits until the stream's socket holds all of it, so
// that the runtime's next poll reports it in one event.
void peer_does(PeerStep step, common::OwnedFd& peer, int stream_fd) {
    const std::string data = "hello";
    int queued_before = 0;
    ASSERT_EQ(::ioctl(stream_fd, FIONREAD, &queued_before), 0);
    std::size_t in_flight = static_cast<std::size_t>(queued_before);
    if (step != PeerStep::Fin) {
        ASSERT_EQ(::send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
        in_flight += data.size();
    }
    short hang_up = 0;
    if (step == PeerStep::Fin || step == PeerStep::DataAndFin) {
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
        hang_up = POLLRDHUP;
    }
    if (step == PeerStep::DataAndReset) {
        // With a zero linger time the close sends a reset.
        const linger abortive{1, 0};
        ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
        peer.reset();
        hang_up = POLLHUP;
    }
    for (;;) {
        pollfd pfd{stream_fd, POLLIN | POLLRDHUP, 0};
        ASSERT_GE(::poll(&pfd, 1, 1000), 0);
        int queued = 0;
        ASSERT_EQ(::ioctl(stream_fd, FIONREAD, &queued), 0);
        if (static_cast<std::size_t>(queued) >= in_flight && (pfd.revents & hang_up) == hang_up) {
            return;
        }
    }
}

struct Outcome {
    bool eof = false;
    std::optional<common::IoErrorKind> error;
};

TEST(TcpStreamReadEnd, AShortReadStillFindsTheEndOfStream) {
    struct Case {
        const char* name;
        // Each step happens while one read waits for the socket.
        std::vector<PeerStep> steps;
        std::size_t bytes;
        std::optional<common::IoErrorKind> error;  // none: the end of stream
    };
    const Case cases[] = {
        {"data and FIN in one wake", {PeerStep::DataAndFin}, 5, std::nullopt},
        {"FIN alone", {PeerStep::Fin}, 0, std::nullopt},
        {"data, then FIN in a wake of its own", {PeerStep::Data, PeerStep::Fin}, 5, std::nullopt},
        {"data, then data and FIN", {PeerStep::Data, PeerStep::DataAndFin}, 10, std::nullopt},
        {"data and reset in one wake", {PeerStep::DataAndReset}, 5, common::IoErrorKind::ConnectionReset},
    };
    for (const Case& c : cases) {
        on_fresh_thread([&c] {
            SCOPED_TRACE(c.name);
            Listener listener;
            auto stream = block_on(TcpStream::connect_async(listener.address()));
            ASSERT_TRUE(stream) << stream.error().to_string();
            common::OwnedFd peer = listener.accept();
            ASSERT_TRUE(peer.valid());
            zbytes::BytesListWriter buffer(1 << 16);

            auto script = [&]() -> Task<Outcome> {
                Outcome out;
                auto absorb = [&out](const common::IoResult<ReadResult>& read) {
                    if (!read) {
                        out.error = read.error().kind();
                        return;
                    }
                    out.eof = read->eof;
                };
                for (PeerStep step : c.steps) {
                    // The read is polled first: it finds nothing and waits for the socket.
                    auto acting = [&]() -> Task<void> {
                        peer_does(step, peer, stream->raw_fd());
                        co_return;
                    };
                    auto both = co_await join(stream->read_into(buffer), acting());
                    absorb(both.first);
                    if (out.eof || out.error) co_return out;
                }
                // Without the kept hang-up these reads would wait forever; the limit is only
                // there to turn that into a failure.
                auto rest = [&]() -> Task<void> {
                    while (!out.eof && !out.error) {
                        absorb(co_await stream->read_into(buffer));
                    }
                };
                auto finished = co_await select(rest(), sleep(std::chrono::seconds(30)));
                EXPECT_EQ(finished.index(), 0u) << "the end of the peer's stream was never read";
                co_return out;
            };
            const Outcome out = block_on(script());
            // Bytes read before an error stay in the buffer.
            EXPECT_EQ(buffer.len(), c.bytes);
            EXPECT_EQ(out.error, c.error);
            EXPECT_EQ(out.eof, !c.error.has_value());
        });
    }
}

// A short read after an event leaves the socket drained: later reads answer would-block
// without asking the kernel, even with new data queued, until the poller reports it.
TEST(TcpStreamReadEnd, AShortReadWaitsForTheNextEvent) {
    on_fresh_thread([] {
        Listener listener;
        auto stream = block_on(TcpStream::connect_async(listener.address()));
        ASSERT_TRUE(stream) << stream.error().to_string();
        common::OwnedFd peer = listener.accept();
        zbytes::BytesListWriter buffer(1 << 16);

        auto script = [&]() -> Task<void> {
            auto sending = [&]() -> Task<void> {
                peer_does(PeerStep::Data, peer, stream->raw_fd());
                co_return;
            };
            auto first = co_await join(stream->read_into(buffer), sending());
            EXPECT_TRUE(first.first && first.first->bytes == 5 && !first.first->eof);

            // More data is queued, but no event has been handled since the short read.
            peer_does(PeerStep::DataAndFin, peer, stream->raw_fd());
            TcpReadAdapter adapter(stream->split().first);
            std::uint8_t byte = 0;
            auto drained = adapter.read(std::span(&byte, 1));
            EXPECT_TRUE(!drained && drained.error().kind() == common::IoErrorKind::WouldBlock);

            auto second = co_await stream->read_into(buffer);
            EXPECT_TRUE(second && second->bytes == 5 && second->eof);
        };
        block_on(script());
        EXPECT_EQ(buffer.len(), 10u);
    });
}

}  // namespace
}  // namespace runtime
