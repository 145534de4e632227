// The local proxy's header read and reply stage over loopback connections.

#include <gtest/gtest.h>

#include <string>

#include "net/http_proxy/http_proxy_read.hpp"
#include "net/http_proxy/http_proxy_stage.hpp"
#include "runtime_testing/block_on.hpp"
#include "loopback_pair.hpp"

namespace net::http_proxy {
namespace {

using net::testing::read_to_end;
using net::testing::send_all;
using net::testing::tcp_pair;

std::string text_of(const zbytes::BytesList& list) {
    const auto bytes = flatten_bytes_list(list);
    return std::string(bytes.begin(), bytes.end());
}

// A request header of exactly `size` bytes.
std::string header_of_size(std::size_t size) {
    const std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    // The fixed parts take 37 and 4 bytes, so size must be at least 41 or the unsigned subtraction
    // wraps. For 16384 the padding is 16343 bytes, the same count the expected pending text uses.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(HttpProxyReadTest, HeaderReads) {
    struct Case {
        std::string name;
        std::string sent;
        bool close_after;
        // Empty: the request is served.
        std::string error;
        // This and the two fields after it are checked only when error is empty.
        std::string target;
        std::string pending;
        bool client_finished;
    };
    // The two 16384-byte cases mark the limit from both sides: a header that ends exactly there is
    // served, while the same amount without a header end is refused.
    const Case cases[] = {
        {"bytes after the header come first", "CONNECT a.test:443 HTTP/1.1\r\n\r\nEARLY", false, "", "a.test:443",
         "EARLY", false},
        {"a client that closes right after the header", "CONNECT a.test:443 HTTP/1.1\r\n\r\n", true, "", "a.test:443", "",
         true},
        {"a client that closes before the header end", "CONNECT a.test:443 HTTP/1.1\r\n", true,
         "http proxy request ended before header was complete", "", "", false},
        {"a header of exactly 16384 bytes", header_of_size(16384), false, "", "a.test:80",
         "GET / HTTP/1.1\r\nHost: a.test\r\nX-Pad: " + std::string(16384 - 41, 'p') + "\r\nConnection: close\r\n\r\n",
         false},
        {"16384 bytes without a header end", std::string(16384, 'G'), false, "http proxy request header is too large", "",
         "", false},
        {"a malformed request", "GET /\r\n\r\n", false, "missing http version", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = tcp_pair();
        // Nothing reads until this returns, so the bytes of a case have to fit in the socket
        // buffers.
        send_all(pair.far.get(), c.sent);
        // Ends only the client's sending direction; the connection itself stays open.
        if (c.close_after) {
            ::shutdown(pair.far.get(), SHUT_WR);
        }
        auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<common::IoResult<HttpProxyRequestRead>> {
            auto stream = runtime::TcpStream::from(std::move(pair.near));
            co_return co_await read_http_proxy_request(stream);
        });
        if (!c.error.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.error);
            // A refused request has no value, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->request.target.to_string(), c.target);
        EXPECT_EQ(text_of(result->request.pending), c.pending);
        EXPECT_EQ(result->client_finished, c.client_finished);
    }
}

zbytes::BytesList list_of(std::string_view text) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(text.begin(), text.end()), 0));
}

// Runs the stage alone inside a node, in the order flush, write, shutdown, and then checks what
// the client side received and how its stream ended.
TEST(HttpProxyReplyStageTest, RepliesAndEnds) {
    struct Case {
        std::string name;
        bool connect;
        std::optional<common::IoError> shutdown_error;
        std::string received;
        // Zero stands for a normal end of stream. In the reset case the client still gets the
        // bytes sent earlier and only then sees ECONNRESET.
        int read_errno;
    };
    const Case cases[] = {
        {"the CONNECT reply goes before the server's bytes", true, std::nullopt,
         "HTTP/1.1 200 Connection Established\r\n\r\nserver bytes", 0},
        {"a plain request gets only the server's bytes", false, std::nullopt, "server bytes", 0},
        {"an aborted relay resets the client", false,
         common::IoError(common::IoErrorKind::ConnectionReset, "upstream failed"), "server bytes", ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = tcp_pair();
        auto ended = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<common::IoResult<void>> {
            auto stream = runtime::TcpStream::from(std::move(pair.near));
            runtime::SinkNode node(HttpProxyRemoteToClientSinkStage::create(stream.split().second, c.connect));
            // Only a CONNECT stage starts with something to send, namely its reply.
            EXPECT_EQ(node.has_pending_work(), c.connect);
            // The reply has to go out before any server bytes exist, since a CONNECT client may
            // wait for it before it sends.
            if (auto flushed = co_await node.flush_chain(); !flushed) {
                co_return flushed;
            }
            EXPECT_FALSE(node.has_pending_work());
            auto list = list_of("server bytes");
            // One write may take only part of the list, or nothing while the reply is still
            // queued, so it is repeated until the list is empty.
            while (!list.is_empty()) {
                if (auto written = co_await node.stage().write(list, nullptr); !written) {
                    co_return std::unexpected(written.error());
                }
            }
            // The stage stands alone here, so there is no next node to pass on.
            co_return co_await node.stage().shutdown(c.shutdown_error, nullptr);
        });
        ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
        // Starts at a value that no case expects, so an error left unset would fail the check.
        int error = -1;
        // Must come before the errno check, because this call is what fills in error.
        EXPECT_EQ(read_to_end(pair.far.get(), &error), c.received);
        EXPECT_EQ(error, c.read_errno);
    }
}

}  // namespace
}  // namespace net::http_proxy
