// Streams over a handshaken QUIC client against the test server: TCP requests written byte
// by byte here (not with the client's framing), and the server's answers in each of its
// modes. This checks the stream path of the QUIC layer and the test server's decoding.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/quic_client.hpp"
#include "runtime_testing/block_on.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "testing_support/net_wait.hpp"

namespace net::hysteria2 {
namespace {

using testing::TestCertificates;
using Bytes = std::vector<std::uint8_t>;

// Sends hand-built TCP requests over a real QUIC connection and checks both the bytes that come
// back and what the test server recorded. exchange() carries the flow: it shakes hands, opens one
// stream, sends the request, and waits until the caller's predicate accepts the answer. Collector
// gathers the stream events by id, and exchange() copies them into a StreamOutcome for the
// predicate. EchoTarget is the TCP peer behind the relay and must exist before the request is
// built, since its port is part of the address. start_server must run before exchange().
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 0x44 0x01, the address length in one byte, the address, the padding length and padding.
Bytes tcp_request(const std::string& address, std::string_view padding = {}) {
    Bytes out{0x44, 0x01, static_cast<std::uint8_t>(address.size())};
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(static_cast<std::uint8_t>(padding.size()));
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
}

// Records events per stream for exchange() to read between its waits. The empty overrides are
// events that no outcome depends on.
struct Collector : QuicStreamHandler {
    std::map<std::int64_t, std::string> data;
    std::map<std::int64_t, bool> fin;
    std::map<std::int64_t, std::uint64_t> reset;
    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> d, bool f) override {
        // Data arrives in pieces of any size, so they are appended in the order of the calls.
        data[id].append(d.begin(), d.end());
        // Set on the end and never cleared; a piece may be empty and carry just the end.
        if (f) fin[id] = true;
    }
    void on_stream_acked(std::int64_t, std::uint64_t, std::uint64_t) override {}
    void on_stream_close(std::int64_t, std::optional<std::uint64_t>) override {}
    void on_stream_reset(std::int64_t id, std::uint64_t code) override { reset[id] = code; }
    void on_stream_stop_sending(std::int64_t, std::uint64_t) override {}
    void on_extend_max_local_streams_bidi(std::uint64_t) override {}
};

// Echoes one TCP connection until its end, then closes.
class EchoTarget {
public:
    // Listens before the thread starts, so the port is known and connections can queue as soon as
    // the constructor returns.
    EchoTarget() {
        fd_ = testing_support::listen_on_loopback(port_);
        thread_ = std::thread([this] {
            int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            char buf[4096];
            for (;;) {
                ssize_t n = recv(conn, buf, sizeof(buf), 0);
                // Zero means the peer has ended its side. Closing the socket then sends the end
                // back, which is what finally ends the relayed stream.
                if (n <= 0) break;
                (void)send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            close(conn);
        });
    }
    ~EchoTarget() {
        // Wakes the thread if it is still blocked in accept because nobody connected; otherwise
        // join would hang. The descriptor is closed after the join, so its number cannot be reused
        // while the thread may still use it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What has arrived so far. With fin false and reset empty the answer is still open.
struct StreamOutcome {
    std::string data;
    bool fin = false;
    std::optional<std::uint64_t> reset;
};

class QuicStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates(TestCertificates::make()); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // Checks the certificates but starts no server, because each test picks its own options.
    void SetUp() override { ASSERT_TRUE(certs_->error.empty()) << certs_->error; }

    void start_server(hysteria2_test::ServerOptions options) {
        options.cert_file = certs_->cert_file.string();
        options.key_file = certs_->key_file.string();
        // In tests that loop, this replaces the previous round's server, so its recorded requests
        // and datagram sizes start afresh.
        server_ = hysteria2_test::Hysteria2TestServer::start(options);
        ASSERT_NE(server_, nullptr);
    }

    // Handshakes, opens one stream, sends `first` (with the end when `end_first`), waits
    // until `done` says the answer is complete, then sends `second` with the end.
    common::IoResult<StreamOutcome> exchange(Bytes first, bool end_first, std::function<bool(const StreamOutcome&)> done,
                                             Bytes second = {}) {
        Hysteria2Endpoint e;
        e.server = "127.0.0.1";
        e.port = server_->port();
        e.sni = "hysteria.test";
        const runtime::SocketAddr server = runtime::SocketAddr::v4({127, 0, 0, 1}, server_->port());
        const TrustSources trust{{certs_->ca_file.string()}, ""};
        return runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<common::IoResult<StreamOutcome>> {
            auto opened = QuicClient::open(e, server, trust);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            QuicClient& client = **opened;
            Collector collector;
            // Installed before the handshake, so that no stream event can come before the
            // collector is in place.
            client.connection().set_stream_handler(&collector);
            if (auto hs = co_await client.handshake(); !hs) co_return std::unexpected(std::move(hs.error()));
            auto id = client.connection().open_bidi_stream();
            // Two failures are caught here: the call itself can fail, or it can succeed without
            // yielding a stream.
            if (!id || !*id) co_return common::io_fail(common::IoErrorKind::Other, "no stream");
            const std::int64_t stream = **id;
            StreamOutcome outcome;
            // Reading data and fin with [] is harmless, since a new entry is empty or false. For
            // reset it would insert a code of zero and look like a real reset, hence the check
            // with contains.
            auto snapshot = [&] {
                outcome.data = collector.data[stream];
                outcome.fin = collector.fin[stream];
                if (collector.reset.contains(stream)) outcome.reset = collector.reset[stream];
            };
            auto send_all = [&](const Bytes& bytes, bool fin) -> runtime::Task<common::IoResult<void>> {
                QuicClient::StreamSend sent;
                // The end counts as a separate item: with all bytes taken the loop still goes on
                // until the end has been accepted too.
                while (sent.taken < bytes.size() || (fin && !sent.fin_taken)) {
                    // A write may take just part of the bytes. If 1200 of 5000 were taken, the
                    // next call offers the remaining 3800, again with the end flag.
                    auto more = client.send_stream(stream, std::span(bytes).subspan(sent.taken), fin);
                    if (!more) co_return std::unexpected(std::move(more.error()));
                    sent.taken += more->taken;
                    sent.fin_taken = more->fin_taken;
                    // Blocked is not an error: the loop waits for I/O and offers the rest again.
                    // Any other status means the stream will not take the data.
                    if (more->status != StreamWrite::Status::Written && more->status != StreamWrite::Status::Blocked) {
                        co_return common::io_fail(common::IoErrorKind::BrokenPipe, "stream not writable");
                    }
                    if (auto step = co_await client.wait_for_io(); !step) co_return step;
                }
                co_return common::IoResult<void>{};
            };
            if (auto sent = co_await send_all(first, end_first); !sent) co_return std::unexpected(sent.error());
            // Bounds the wait for the answer. It is checked between waits, and the error then
            // carries the data received so far.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The first snapshot comes before any wait, because the answer may already have
            // arrived while the request was being sent.
            for (snapshot(); !done(outcome); snapshot()) {
                if (client.connection().is_closed() || std::chrono::steady_clock::now() > deadline) {
                    co_return common::io_fail(common::IoErrorKind::TimedOut, "no complete answer: " + outcome.data);
                }
                if (auto step = co_await client.wait_for_io(); !step) co_return std::unexpected(step.error());
            }
            if (!second.empty()) {
                // The second part ends the stream. It goes out after the predicate was satisfied,
                // so the outcome does not reflect what happens from here on.
                if (auto sent = co_await send_all(second, true); !sent) co_return std::unexpected(sent.error());
                // Let the server take them in before the connection goes.
                for (int i = 0; i < 50 && !server_->received(stream).second; ++i) {
                    // Keeps the connection running until the server has seen the end, for at most
                    // 50 waits. Returning at once would destroy the client, perhaps with bytes
                    // still unsent.
                    if (auto step = co_await client.wait_for_io(); !step) co_return std::unexpected(step.error());
                }
            }
            co_return outcome;
        });
    }

    static TestCertificates* certs_;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> server_;
};

TestCertificates* QuicStreamTest::certs_ = nullptr;

// Status 0, an empty message and no padding. The length 3 is needed because a plain C string would
// stop at the first NUL and give an empty string.
const std::string kOk("\x00\x00\x00", 3);

TEST_F(QuicStreamTest, RelayAnswersStatusZeroAndEchoesThroughTheTarget) {
    EchoTarget target;
    start_server({});
    const std::string address = "127.0.0.1:" + std::to_string(target.port());
    Bytes request = tcp_request(address, "xy");
    Bytes payload = bytes("hello over quic");
    request.insert(request.end(), payload.begin(), payload.end());
    // The request carries the end of the stream, which travels through the target and back, so fin
    // marks the complete echo.
    auto outcome = exchange(request, true, [](const StreamOutcome& o) { return o.fin; });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->data, kOk + "hello over quic");
    const auto requests = server_->tcp_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Stream 0 is the first bidirectional stream a QUIC client opens.
    EXPECT_EQ(requests[0].stream_id, 0);
    EXPECT_EQ(requests[0].address, address);
    EXPECT_EQ(requests[0].padding_length, 2u);
}

TEST_F(QuicStreamTest, AMegabyteEchoesBackWholeAndInOrderPacedOrNot) {
    std::string payload;
    // Counting numbers make the text differ from place to place, so a lost, repeated or swapped
    // piece shows up in the comparison.
    for (std::size_t i = 0; payload.size() < 1024 * 1024 + 17; ++i) payload += std::to_string(i) + ",";
    const std::size_t want = kOk.size() + payload.size();
    // With a rate limit the datagrams wait in the queue for their send times.
    for (const char* rate : {"", "200"}) {
        SCOPED_TRACE(rate);
        // Must be set before the client is opened inside exchange(). The empty value counts as
        // unset and gives the run without a rate limit.
        setenv("HYSTERIA2_QUIC_MAX_PACING_RATE_MBPS", rate, 1);
        EchoTarget target;
        start_server({});
        Bytes request = tcp_request("127.0.0.1:" + std::to_string(target.port()));
        request.insert(request.end(), payload.begin(), payload.end());
        // Also stops on surplus data, so that duplicated bytes fail the size check at once instead
        // of running into the timeout.
        auto outcome = exchange(request, true, [&](const StreamOutcome& o) { return o.fin || o.data.size() > want; });
        // Removed before the assertions, because a failing ASSERT leaves the test and would pass
        // the setting on to later ones.
        unsetenv("HYSTERIA2_QUIC_MAX_PACING_RATE_MBPS");
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_TRUE(outcome->fin);
        ASSERT_EQ(outcome->data.size(), want);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte.
        EXPECT_TRUE(outcome->data == kOk + payload);
    }
}

TEST_F(QuicStreamTest, DatagramsGrowToTheConfiguredSize) {
    const std::string payload(64 * 1024, 'd');
    // An empty setting gives the default of 1350, 1400 is used as it stands, and 800 is raised to
    // the minimum of 1200.
    for (const auto& [setting, size] : {std::pair<const char*, std::size_t>{"", 1350}, {"1400", 1400}, {"800", 1200}}) {
        SCOPED_TRACE(setting);
        setenv("HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE", setting, 1);
        EchoTarget target;
        start_server({});
        Bytes request = tcp_request("127.0.0.1:" + std::to_string(target.port()));
        request.insert(request.end(), payload.begin(), payload.end());
        auto outcome = exchange(request, true, [](const StreamOutcome& o) { return o.fin; });
        unsetenv("HYSTERIA2_QUIC_MAX_DATAGRAM_SIZE");
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->data.size(), kOk.size() + payload.size());
        // Demands the exact size, not just an upper bound. 64 KiB fills more than 40 datagrams of
        // any of these sizes, so full ones must occur.
        EXPECT_EQ(server_->largest_datagram(), size);
    }
}

TEST_F(QuicStreamTest, ServerModesAnswerAsConfigured) {
    struct Case {
        const char* what;
        hysteria2_test::TcpMode mode;
        std::size_t padding;
        std::string want;
        bool reset;
    };
    // The refusal is a status of 1, the message length 5, "error", then the padding length and
    // padding: 8 bytes, or 11 with three of padding. The literal is split after \x05 because the
    // 'e' would otherwise be read as another hex digit.
    for (const Case& c : {Case{"refuse", hysteria2_test::TcpMode::Refuse, 0, std::string("\x01\x05" "error\x00", 8), false},
                          Case{"refuse with padding", hysteria2_test::TcpMode::Refuse, 3,
                               std::string("\x01\x05" "error\x03ppp", 11), false},
                          Case{"reset", hysteria2_test::TcpMode::Reset, 0, "", true}}) {
        SCOPED_TRACE(c.what);
        hysteria2_test::ServerOptions options;
        options.tcp_mode = c.mode;
        options.response_padding = c.padding;
        start_server(options);
        // The client leaves its side open, so the end or reset that stops the wait comes from the
        // server's own doing.
        auto outcome = exchange(tcp_request("192.0.2.7:443"), false,
                                [](const StreamOutcome& o) { return o.fin || o.reset.has_value(); });
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->data, c.want);
        EXPECT_EQ(outcome->reset.has_value(), c.reset);
        ASSERT_EQ(server_->tcp_requests().size(), 1u);
        EXPECT_EQ(server_->tcp_requests()[0].address, "192.0.2.7:443");
    }
}

TEST_F(QuicStreamTest, CloseFirstStillTakesTheClientsLastBytes) {
    hysteria2_test::ServerOptions options;
    options.tcp_mode = hysteria2_test::TcpMode::CloseFirst;
    start_server(options);
    // The server ends its side right after the OK answer. That end lets exchange() send the second
    // part, which shows that the client's direction still works.
    auto outcome = exchange(tcp_request("example.test:80"), false, [](const StreamOutcome& o) { return o.fin; },
                            bytes("final bytes"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->data, kOk);
    // The pair holds the bytes received on stream 0 and whether their end was seen; both must have
    // reached the server.
    EXPECT_EQ(server_->received(0), std::make_pair(std::string("final bytes"), true));
}

}  // namespace
}  // namespace net::hysteria2
