// Frames over a socket pair: lengths at and over the cap, streams that end early, and the
// envelope answers for frames that are no envelope.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "helper_service/service/frame.hpp"
#include "helper_service/service/service.hpp"

namespace helper_service {
namespace {

// Runs write_frame and read_frame against each other, or against raw bytes, over a connected pair
// of stream sockets, and checks answer_frame separately without one. Tests write to fds[0] and
// read from fds[1]. Each pair closes both ends when it leaves scope, even when an ASSERT returns
// early.
struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

TEST(HelperFrames, CarryPayloadsUpToTheCap) {
    // Size 0 is a valid frame with an empty payload, not a closed stream; the largest size is
    // exactly the cap, which must still pass.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{MAX_FRAME_BYTES}}) {
        SocketPair pair;
        std::string payload(size, 'j');
        // The write needs its own thread: a payload at the cap can outgrow the socket buffer and
        // would block until someone reads.
        std::thread writer([&] { EXPECT_TRUE(write_frame(pair.fds[0], payload)); });
        auto read = read_frame(pair.fds[1]);
        // Joined before the ASSERT, which returns on failure: destroying a thread still joinable
        // would terminate the whole test program.
        writer.join();
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, payload);
    }
    SocketPair pair;
    // One byte over the cap must be refused by the writer itself; nobody reads this pair.
    EXPECT_EQ(write_frame(pair.fds[0], std::string(MAX_FRAME_BYTES + 1, 'j')).error().kind,
              FrameFailure::Kind::TooLarge);
}

TEST(HelperFrames, RefuseOversizeLengthsAndStreamsThatEndEarly) {
    struct Case {
        std::string bytes;
        FrameFailure::Kind kind;
    };
    // Explicit lengths keep the NUL bytes, which would otherwise end the literals. The length
    // prefix is four bytes, high byte first: 00 00 00 05 promises five bytes but only two follow,
    // so the frame is truncated. The oversize prefixes have no body, yet must give TooLarge, so
    // the length is judged before the body is awaited.
    const std::vector<Case> cases = {
        {"", FrameFailure::Kind::Closed},
        {std::string("\x00\x00", 2), FrameFailure::Kind::Truncated},
        {std::string("\x00\x00\x00\x05{}", 6), FrameFailure::Kind::Truncated},
        {std::string("\x01\x00\x00\x01", 4), FrameFailure::Kind::TooLarge},
        {std::string("\xff\xff\xff\xff", 4), FrameFailure::Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_EQ(::write(pair.fds[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(pair.fds[0], SHUT_WR);
        // With the writing side shut, a short stream ends here instead of leaving the read waiting
        // for more bytes.
        auto read = read_frame(pair.fds[1]);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind) << c.bytes.size();
    }
}

TEST(HelperEnvelope, FramesThatAreNoEnvelopeGetAFailedReply) {
    struct Case {
        std::string frame;
        std::string reply;
    };
    // Builds the full expected reply; callers pass quotes as \\\" because the message sits in JSON
    // that is itself a JSON string.
    auto failed = [](const std::string& id, const std::string& why) {
        return R"({"id":)" + id + R"(,"json":"{\"ok\":false,\"message\":\"invalid helper frame: )" + why + R"(\"}"})";
    };
    // The id is echoed once it is known to be an integer, so later errors carry 7 where earlier
    // ones carry null.
    const std::vector<Case> cases = {
        {"", failed("null", "not valid JSON")},
        {"{\"id\":1", failed("null", "not valid JSON")},
        {"{\"id\":1,\"method\":\"request\",\"json\":\"\xff\"}", failed("null", "not valid JSON")},
        {"[1]", failed("null", "not a JSON object")},
        {"{\"id\":\"1\",\"method\":\"request\"}", failed("null", R"(\\\"id\\\" must be an integer)")},
        {"{\"id\":7}", failed("7", R"(\\\"method\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"shutdown\"}", failed("7", R"(unknown method \\\"shutdown\\\")")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":5}", failed("7", R"(\\\"config_dir\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":\"/\",\"json\":[[1]]}",
         failed("7", R"(\\\"json\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":\"/\",\"json\":\"{}\\u0000\"}",
         failed("7", R"(\\\"json\\\" contains NUL)")},
        {"{\"id\":-3,\"method\":\"open_session\",\"config_dir\":\"/x\"}",
         R"({"id":-3,"json":"{\"ok\":true,\"message\":\"session open\"}"})"},
        // Absent texts reach the core as null pointers and get its own answers.
        {"{\"id\":8,\"method\":\"request\",\"json\":\"{}\"}",
         R"({"id":8,"json":"{\"ok\":false,\"message\":\"config_dir is null\"}"})"},
        {"{\"id\":9,\"method\":\"request\",\"config_dir\":\"/x\",\"json\":null}",
         R"({"id":9,"json":"{\"ok\":false,\"message\":\"request_json is null\"}"})"},
        {std::string(100000, '['), failed("null", "not valid JSON")},
        {std::string(100000, '[') + std::string(100000, ']'), failed("null", "not a JSON object")},
    };
    for (const auto& c : cases) {
        // Cut to 100 characters because the bracket frames are 100000 and 200000 long.
        SCOPED_TRACE(c.frame.substr(0, 100));
        EXPECT_EQ(answer_frame(c.frame), c.reply);
    }
}

}  // namespace
}  // namespace helper_service
