// Frames over a socket pair: lengths at and over the cap, and streams that end early.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_helper_ipc/frame.hpp"

namespace desktop_helper_ipc {
namespace {

// Both ends are closed when the pair goes out of scope, so a thread using them must be joined
// before that.
struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

TEST(HelperFrames, CarryPayloadsUpToTheCap) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kMaxFrameBytes}}) {
        SocketPair pair;
        std::string payload(size, 'j');
        // Needs its own thread: 16 MiB doesn't fit in the socket buffer, so write_frame has to
        // wait for the reader, and on one thread the test would hang.
        std::thread writer([&] { EXPECT_TRUE(write_frame(pair.fds[0], payload)); });
        auto read = read_frame(pair.fds[1]);
        writer.join();
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, payload);
    }
    SocketPair pair;
    // Nobody reads from this pair, so the test would hang if the payload were sent before its
    // length is checked.
    auto refused = write_frame(pair.fds[0], std::string(kMaxFrameBytes + 1, 'j'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "frame of 16777217 bytes is over 16777216 bytes");
    // A smaller cap of the reader's own holds for both directions.
    EXPECT_EQ(write_frame(pair.fds[0], "12345", 4).error().text(), "frame of 5 bytes is over 4 bytes");
}

TEST(HelperFrames, RefuseOversizeLengthsAndStreamsThatEndEarly) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The header is four bytes, most significant first: 00 00 00 05 announces five bytes and two
    // follow, while 01 00 00 01 is 16777217, one over the cap. The oversize cases carry no
    // payload, so the reader has to refuse them from the header alone.
    const std::vector<Case> cases = {
        {"", "connection closed"},
        {std::string("\x00\x00", 2), "connection closed inside a frame"},
        {std::string("\x00\x00\x00\x05{}", 6), "connection closed inside a frame"},
        {std::string("\x01\x00\x00\x01", 4), "frame of 16777217 bytes is over 16777216 bytes"},
        {std::string("\xff\xff\xff\xff", 4), "frame of 4294967295 bytes is over 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        // So few bytes fit in the socket buffer without a writer thread. The shutdown that follows
        // ends the stream; without it the reader would wait for more, since fds[0] stays open.
        ASSERT_EQ(::write(pair.fds[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(pair.fds[0], SHUT_WR);
        auto read = read_frame(pair.fds[1]);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.text) << c.bytes.size();
    }
}

// The limit holds for the whole frame from its first byte, however it is cut into pieces;
// the wait for a first byte is unbounded unless the caller bounds it too.
TEST(HelperFrameDeadline, AFrameMustArriveWholeInTime) {
    using namespace std::chrono_literals;
    const std::string frame = std::string("\x00\x00\x00\x10", 4) + std::string(16, 'j');
    struct Case {
        std::string name;
        FrameDeadline deadline;
        std::vector<std::string> pieces;  // written 30 ms apart; the writer keeps its end open
        std::optional<FrameFailure::Kind> failure;
    };
    std::vector<std::string> bytes;
    for (char c : frame) bytes.emplace_back(1, c);
    // A deadline holds the time allowed for a whole frame, then an optional point by which its
    // first byte must come. The frame is 20 bytes, so sent singly at 30 ms apart it takes about
    // 570 ms against a limit of 100 ms. No first byte gives NoFrame; a frame begun but not
    // finished gives Slow.
    const std::vector<Case> cases = {
        {"nothing", {30s, std::chrono::steady_clock::now() + 100ms}, {}, FrameFailure::Kind::NoFrame},
        {"in two pieces", {30s, std::nullopt}, {frame.substr(0, 7), frame.substr(7)}, std::nullopt},
        {"a byte at a time", {100ms, std::nullopt}, bytes, FrameFailure::Kind::Slow},
        {"header only", {100ms, std::nullopt}, {frame.substr(0, 4)}, FrameFailure::Kind::Slow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (const auto& piece : c.pieces) {
                if (done) break;
                if (::send(pair.fds[0], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(30ms);
            }
        });
        auto read = read_frame(pair.fds[1], c.deadline);
        // Set before the join, so the writer stops after its current pause instead of sending the
        // remaining pieces.
        done = true;
        writer.join();
        if (c.failure) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, *c.failure) << read.error().text();
        } else {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, std::string(16, 'j'));
        }
    }
}

}  // namespace
}  // namespace desktop_helper_ipc
