// Sessions and stages against the test server on loopback: the stages drive real streams
// the way a connection's pump does (write, flush, shutdown, pump_once).

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/stages.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/block_on.hpp"
#include "runtime_testing/counting_waker.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "testing_support/net_wait.hpp"

namespace net::hysteria2 {
namespace {

using testing::TestCertificates;

// Opens proxied streams through a local test server and compares what comes back, errors included,
// with exact lists of strings. A Connection only records its target; the work of connecting shows
// up in the first send, whose error the receiving half reports as well. The test body runs in a
// coroutine on a fresh thread, collects its observations in order, and the assertions run after
// that thread is done. Sessions outlive the streams they carried, so tests that open one close it
// before their coroutine returns. The server's own records then show which session and stream
// carried a request.
zbytes::BytesList list_of(std::string_view text) {
    return zbytes::BytesList(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(text.begin(), text.end()), 0));
}

// Echoes every TCP connection until its end.
class EchoTarget {
public:
    // The socket listens before the thread starts, so port() is valid as soon as the constructor
    // returns and an early connection waits in the backlog.
    EchoTarget() {
        fd_ = testing_support::listen_on_loopback(port_);
        thread_ = std::thread([this] {
            std::vector<std::thread> connections;
            for (;;) {
                // Blocks until a connection comes; the destructor's shutdown of the listener makes
                // it fail, which is the only way out of this loop.
                int conn = accept(fd_, nullptr, nullptr);
                if (conn < 0) break;
                connections.emplace_back([conn] {
                    char buf[16384];
                    for (;;) {
                        // Zero is the peer's end and a negative value an error; both end the echo.
                        // The close that follows passes the end back, which a test sees as
                        // "<end>".
                        ssize_t n = recv(conn, buf, sizeof(buf), 0);
                        if (n <= 0) break;
                        (void)send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                    }
                    close(conn);
                });
            }
            // Destroying the target therefore waits until the peer of each accepted connection has
            // closed it. A relay left open on the server would hold the destructor here.
            for (auto& t : connections) t.join();
        });
    }
    // The order matters: shutdown wakes the blocked accept, join waits for the thread to stop
    // using the descriptor, and only then may close release its number for reuse.
    ~EchoTarget() {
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

// One connection's two stages on a shared stream.
struct Connection {
    // Must stay declared before the two stages: members are initialised in declaration order, and
    // both stages take this pointer.
    std::shared_ptr<Hysteria2SharedTcpStream> shared = std::make_shared<Hysteria2SharedTcpStream>();
    Hysteria2ClientDeviceToInternetSinkStage sink{shared};
    Hysteria2ClientInternetToDeviceSourceStage source{shared};

    // Nothing is sent yet. The target is always on loopback, and the resolver matters only when
    // the endpoint's server is a name, so tests that use a literal address leave it null.
    Connection(const Hysteria2Endpoint& endpoint, std::uint16_t target_port,
               std::shared_ptr<dns::Resolver> resolver = nullptr) {
        sink.set_pending_connect(Hysteria2PendingConnect{
            endpoint, runtime::ConnectAddr(runtime::SocketAddr::v4({127, 0, 0, 1}, target_port)), std::move(resolver),
            nullptr});
    }

    // The text is taken by value so that it lives in the coroutine's frame; a reference to a
    // caller's temporary could dangle if the task were started later.
    runtime::Task<common::IoResult<void>> send(std::string text) {
        zbytes::BytesList list = list_of(text);
        // One write may take only part of the list, so the loop goes on with what remains in it.
        // An empty text skips the loop and only flushes.
        while (!list.is_empty()) {
            auto wrote = co_await sink.write(list, nullptr);
            if (!wrote) co_return std::unexpected(std::move(wrote.error()));
            // Nothing was accepted, so writing again at once would make no progress. Awaiting the
            // flush lets pending output move first, and its error ends the send.
            if (*wrote == 0) {
                if (auto flushed = co_await sink.flush(nullptr); !flushed) co_return flushed;
            }
        }
        co_return co_await sink.flush(nullptr);
    }

    // Everything until the end, or the error's text after what came before it.
    runtime::Task<std::string> receive_all() {
        std::string out;
        for (;;) {
            zbytes::BytesListWriter writer(4096);
            auto got = co_await source.pump_once(writer);
            std::vector<std::uint8_t> bytes;
            writer.list().write_all_to_vec_and_clear(bytes);
            // Appended before the result is looked at, so bytes that arrive together with the end
            // or an error still show up in the text.
            out.append(bytes.begin(), bytes.end());
            if (!got) co_return out + "<error: " + got.error().to_string() + ">";
            // The two markers keep a clean end apart from a failure: an echoed "hello" gives
            // "hello<end>", while a broken stream gives its bytes followed by "<error: ...>".
            if (got->end_of_stream) co_return out + "<end>";
        }
    }
};

// Answers each lookup with the next address of its list (the port is the caller's).
class SequenceResolver final : public dns::Resolver {
public:
    explicit SequenceResolver(std::vector<std::array<std::uint8_t, 4>> answers) : answers_(std::move(answers)) {}

    // Each call uses up one answer, so the list must match the order and number of lookups. Once
    // it is exhausted, the call completes without sending an address.
    runtime::Task<void> resolve(std::string, std::uint16_t port, dns::ResolveSender results) override {
        if (next_ < answers_.size()) (void)results.try_send(runtime::SocketAddr::v4(answers_[next_++], port));
        co_return;
    }
    runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t>) override {
        co_return common::io_fail(common::IoErrorKind::Unsupported, "not answered here");
    }

private:
    std::vector<std::array<std::uint8_t, 4>> answers_;
    std::size_t next_ = 0;
};

// The certificates are shared by the suite, while the server and endpoint belong to one test,
// since gtest builds a new fixture object for each.
class Hysteria2SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates(TestCertificates::make()); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so a certificate problem is
    // reported by its own text and not as a failed handshake.
    void SetUp() override { ASSERT_TRUE(certs_->error.empty()) << certs_->error; }

    // Writes the endpoint's server, port, password and name, so a test that wants other values
    // must set them after this call. It may be called again within a test: the new server is
    // started first, then the assignment destroys the previous one.
    void start_server(hysteria2_test::ServerOptions options = {}) {
        options.cert_file = certs_->cert_file.string();
        options.key_file = certs_->key_file.string();
        server_ = hysteria2_test::Hysteria2TestServer::start(options);
        ASSERT_NE(server_, nullptr);
        endpoint_.password = "secret";
        endpoint_.server = "127.0.0.1";
        endpoint_.port = server_->port();
        endpoint_.sni = "hysteria.test";
        // The test CA is not in the system store: the pin is what checks the server here.
        endpoint_.skip_cert_verify = true;
        endpoint_.pin_sha256 = SharedText(certs_->fingerprint_sha256);
    }

    // Waits (on the runtime) until the server saw the stream's end.
    runtime::Task<std::pair<std::string, bool>> server_received(std::int64_t id) {
        // At most 1000 waits of 10 ms, about ten seconds. Sleeping through the runtime and not the
        // thread leaves other tasks free to run, including those that deliver the awaited bytes.
        for (int i = 0; i < 1000; ++i) {
            auto got = server_->received(id);
            if (got.second) co_return got;
            co_await runtime::sleep(std::chrono::milliseconds(10));
        }
        // Out of patience: returns what has arrived with the flag as it stands, so the caller's
        // comparison shows how far the stream got.
        co_return server_->received(id);
    }

    static TestCertificates* certs_;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> server_;
    Hysteria2Endpoint endpoint_;
};

TestCertificates* Hysteria2SessionTest::certs_ = nullptr;

// The pipe gathers received bytes into items of up to 64 KiB and reuses the items its reader
// gives back: what the reader sees is exactly what was pushed, never a reused item's old bytes.
TEST(StreamPipe, ReusedItemsCarryOnlyTheirNewBytes) {
    StreamPipe pipe;
    runtime::testing::CountingWaker waker;
    runtime::Context cx{waker.waker()};
    // Gives an empty vector when the pipe is pending, has no item, or holds something other than
    // bytes. Since the expected values are non-empty, none of these can pass for data.
    const auto take = [&]() -> std::vector<std::uint8_t> {
        auto polled = pipe.poll_item(cx);
        if (!polled.is_ready() || !polled.value()) return {};
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*polled.value());
        return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
    };
    // Exactly one item's limit, 65536 bytes, so the next push cannot join it.
    const std::vector<std::uint8_t> full(64 * 1024, 'a');
    const std::vector<std::uint8_t> small{'b', 'c'};
    pipe.push_bytes(full);
    pipe.push_bytes(small);  // no room left in the full item: a second one
    auto first = take();
    EXPECT_EQ(first, full);
    // Goes back still holding 65536 bytes of 'a'. If the pipe did not empty it before reuse, they
    // would show up in the last take.
    pipe.recycle(std::move(first));
    pipe.push_bytes(small);  // joins the second item
    EXPECT_EQ(take(), (std::vector<std::uint8_t>{'b', 'c', 'b', 'c'}));
    pipe.push_bytes(small);  // a fresh item: the recycled one, emptied
    EXPECT_EQ(take(), small);
    // Pending, not ended: the queue is empty, but more bytes could still be pushed.
    EXPECT_FALSE(pipe.poll_item(cx).is_ready());
}

TEST_F(Hysteria2SessionTest, TwoConnectionsShareOneSession) {
    start_server();
    EchoTarget target;
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        Connection first(endpoint_, target.port());
        Connection second(endpoint_, target.port());
        auto sent = co_await first.send("hello");
        out.push_back(sent ? "sent" : sent.error().to_string());
        (void)co_await first.sink.shutdown(std::nullopt, nullptr);
        sent = co_await second.send("world");
        out.push_back(sent ? "sent" : sent.error().to_string());
        (void)co_await second.sink.shutdown(std::nullopt, nullptr);
        // Only the sending direction was shut down, so the echo can still be read. The end travels
        // to the target, which closes its side, and comes back as "<end>".
        out.push_back(co_await first.receive_all());
        out.push_back(co_await second.receive_all());
        // Read before the sessions are closed; 1 shows that the second connection joined the first
        // one's session.
        out.push_back(std::to_string(hysteria2_session_count()));
        close_hysteria2_sessions();
        co_return out;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"sent", "sent", "hello<end>", "world<end>", "1"}));
    const auto requests = server_->tcp_requests();
    ASSERT_EQ(requests.size(), 2u);
    // QUIC numbers the streams a client opens in both directions 0, 4, 8 and so on. The
    // authentication request took 0, so the two connections get 4 and 8.
    EXPECT_EQ(requests[0].stream_id, 4);
    EXPECT_EQ(requests[1].stream_id, 8);
    EXPECT_EQ(requests[0].address, "127.0.0.1:" + std::to_string(target.port()));
    const auto auths = server_->auth_requests();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].fields, auth_request_fields(endpoint_));
}

TEST_F(Hysteria2SessionTest, AnotherResolvedAddressMakesANewSession) {
    // One server answering on two loopback addresses; the server's name resolves to the
    // first, then the second, then the first again.
    hysteria2_test::ServerOptions options;
    options.bind_address = "127.0.0.2";
    options.extra_bind_addresses = {"127.0.0.3"};
    start_server(options);
    // Replaces the literal address that start_server put here, so that the connections have to ask
    // the resolver.
    endpoint_.server = "hysteria.test";
    auto resolver = std::make_shared<SequenceResolver>(
        std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 2}, {127, 0, 0, 3}, {127, 0, 0, 2}});
    EchoTarget target;
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const char* text : {"one", "two", "three"}) {
            Connection conn(endpoint_, target.port(), resolver);
            auto sent = co_await conn.send(text);
            out.push_back(sent ? "sent" : sent.error().to_string());
            (void)co_await conn.sink.shutdown(std::nullopt, nullptr);
            out.push_back(co_await conn.receive_all());
            out.push_back(std::to_string(hysteria2_session_count()));
        }
        close_hysteria2_sessions();
        co_return out;
    });
    // The session count goes 1, 2, 2: a new address adds a session, and the return to the first
    // address finds its session still open although its earlier stream has ended.
    EXPECT_EQ(result, (std::vector<std::string>{"sent", "one<end>", "1", "sent", "two<end>", "2", "sent",
                                                "three<end>", "2"}));
    const std::string first = "127.0.0.2:" + std::to_string(server_->port());
    const std::string second = "127.0.0.3:" + std::to_string(server_->port());
    // Two sessions, each authenticated once; the third connection went over the first.
    const auto auths = server_->auth_requests();
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[0].server_address, first);
    EXPECT_EQ(auths[1].server_address, second);
    std::vector<std::pair<std::string, std::int64_t>> streams;
    for (const auto& request : server_->tcp_requests()) streams.emplace_back(request.server_address, request.stream_id);
    // Stream numbers count per session, so 4 appears once for each address, and the third
    // connection takes 8 on the first session.
    EXPECT_EQ(streams, (std::vector<std::pair<std::string, std::int64_t>>{{first, 4}, {second, 4}, {first, 8}}));
}

TEST_F(Hysteria2SessionTest, ServerClosesFirstAndTheLastBytesStillArrive) {
    hysteria2_test::ServerOptions options;
    options.tcp_mode = hysteria2_test::TcpMode::CloseFirst;
    start_server(options);
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
        // No EchoTarget is started here; the outcome follows from the server's mode, not from a
        // listener on port 9.
        Connection c(endpoint_, 9);
        std::vector<std::string> out;
        auto sent = co_await c.send("before");
        out.push_back(sent ? "sent" : sent.error().to_string());
        // Yields only "<end>": the server sent no bytes and finished cleanly, and nothing of
        // "before" is echoed.
        out.push_back(co_await c.receive_all());
        // The server's direction has ended; these bytes and the end must still go out.
        zbytes::BytesList last = list_of("last");
        auto wrote = co_await c.sink.write(last, nullptr);
        out.push_back(wrote ? std::to_string(*wrote) : wrote.error().to_string());
        auto shut = co_await c.sink.shutdown(std::nullopt, nullptr);
        out.push_back(shut ? "shut" : shut.error().to_string());
        // Stream 4 is the session's first after authentication. Waiting here, before the sessions
        // are closed, gives the last bytes and the end time to reach the server; "beforelast<fin>"
        // also proves their order.
        auto [data, fin] = co_await server_received(4);
        out.push_back(data + (fin ? "<fin>" : "<no fin>"));
        close_hysteria2_sessions();
        co_return out;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"sent", "<end>", "4", "shut", "beforelast<fin>"}));
}

TEST_F(Hysteria2SessionTest, RefusalAndResetReachTheConnection) {
    struct Case {
        hysteria2_test::TcpMode mode;
        std::string received;
        std::string next_write;
    };
    // Each case starts its own server, and the sessions are closed at the end of the pass, so the
    // stream number in the expected text is 4 both times.
    for (const Case& c : {Case{hysteria2_test::TcpMode::Refuse, "<error: hysteria2 tcp request failed: error>",
                               "hysteria2 stream 4 is closed"},
                          // The server resets with code 0x101.
                          Case{hysteria2_test::TcpMode::Reset, "<error: hysteria2 stream recv failed: reset with code 257>",
                               "hysteria2 stream 4 is closed"}}) {
        hysteria2_test::ServerOptions options;
        options.tcp_mode = c.mode;
        start_server(options);
        auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
            // The result of the send is left out of the list, since a refusal or reset may arrive
            // before or after the flush completes. What is checked is the reading side.
            Connection conn(endpoint_, 9);
            std::vector<std::string> out;
            (void)co_await conn.send("x");
            out.push_back(co_await conn.receive_all());
            zbytes::BytesList more = list_of("y");
            // Once the failure has been read, a write reports the closed stream and does not
            // repeat the refusal or reset.
            auto wrote = co_await conn.sink.write(more, nullptr);
            out.push_back(wrote ? std::to_string(*wrote) : wrote.error().to_string());
            close_hysteria2_sessions();
            co_return out;
        });
        EXPECT_EQ(result, (std::vector<std::string>{c.received, c.next_write}));
    }
}

TEST_F(Hysteria2SessionTest, AuthenticationFailuresFailTheConnect) {
    struct Case {
        const char* what;
        std::string password;
        hysteria2_test::ServerOptions options;
        std::string error;
    };
    hysteria2_test::ServerOptions no_status;
    no_status.auth_without_status = true;
    hysteria2_test::ServerOptions reset;
    // Printed in decimal in the expected error: 0x10c is 256 + 12 = 268.
    reset.auth_reset_code = 0x10c;
    for (const Case& c : {Case{"wrong password", "guess", {}, "hysteria2 authentication failed with status Some(\"404\")"},
                          Case{"no status", "secret", no_status,
                               "hysteria2 authentication response finished without status 233"},
                          Case{"reset", "secret", reset, "hysteria2 authentication stream reset: 268"}}) {
        SCOPED_TRACE(c.what);
        start_server(c.options);
        // Set after start_server, which has just written "secret" again for this pass.
        endpoint_.password = SharedText(c.password);
        auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
            Connection conn(endpoint_, 9);
            std::vector<std::string> out;
            auto sent = co_await conn.send("x");
            out.push_back(sent ? "sent" : sent.error().to_string());
            out.push_back(co_await conn.receive_all());
            // Must be 0: a session that failed to authenticate is not kept, which is why this test
            // has no sessions to close.
            out.push_back(std::to_string(hysteria2_session_count()));
            co_return out;
        });
        // The same error comes out of both halves, first from the send and then from the source,
        // so neither side is left waiting for the other.
        EXPECT_EQ(result, (std::vector<std::string>{c.error, "<error: " + c.error + ">", "0"}));
    }
}

TEST_F(Hysteria2SessionTest, ClosingTheSessionsEndsTheirStreams) {
    start_server();
    // Destroyed at the end of the body, after the server has been reset. In the other order its
    // join would wait on the connection the server still relays.
    EchoTarget target;
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
        Connection conn(endpoint_, target.port());
        std::vector<std::string> out;
        auto sent = co_await conn.send("ping");
        out.push_back(sent ? "sent" : sent.error().to_string());
        zbytes::BytesListWriter writer(4096);
        // Reads the echo of "ping", 4 bytes, which proves the stream was working before the
        // sessions are closed under it.
        auto got = co_await conn.source.pump_once(writer);
        out.push_back(got ? std::to_string(got->bytes) : got.error().to_string());
        close_hysteria2_sessions();
        // The source must end with an error and not "<end>", so that a session closed locally is
        // not mistaken for a target that finished.
        out.push_back(co_await conn.receive_all());
        zbytes::BytesList more = list_of("y");
        auto wrote = co_await conn.sink.write(more, nullptr);
        out.push_back(wrote ? std::to_string(*wrote) : wrote.error().to_string());
        out.push_back(std::to_string(hysteria2_session_count()));
        co_return out;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"sent", "4", "<error: hysteria2 session closed>",
                                                "hysteria2 session is closed", "0"}));
    // No close goes to the server, which would keep relaying until its idle time-out.
    server_.reset();
}

// No server is started, because no connect is attempted. The shutdown comes before the first
// write, and the source must then fail at once and not wait for a connect that will never come.
TEST_F(Hysteria2SessionTest, ShutdownBeforeConnectEndsTheSource) {
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::string> {
        Hysteria2Endpoint e;
        e.server = "127.0.0.1";
        e.port = 9;
        Connection conn(e, 9);
        (void)co_await conn.sink.shutdown(std::nullopt, nullptr);
        co_return co_await conn.receive_all();
    });
    EXPECT_EQ(result, "<error: hysteria2 stream shutdown before connect>");
}

// With the worker's task table full, a connection that needs a new session or a lookup of the
// server's name is refused with its reason; the session already open carries on.
TEST_F(Hysteria2SessionTest, FullTaskTableRefusesNewSessionsAndLookupsOnly) {
    start_server();
    EchoTarget target;
    // Differs from the open session only in its name for the server, which is enough to need a
    // session of its own.
    Hysteria2Endpoint other_session = endpoint_;
    other_session.sni = "other.test";
    Hysteria2Endpoint by_name = endpoint_;
    // A name in place of the address forces a lookup, even though the resolver would answer with
    // the same 127.0.0.1.
    by_name.server = "hy2.test";
    const std::string port = std::to_string(endpoint_.port);
    auto result = runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        Connection open(endpoint_, target.port());
        auto sent = co_await open.send("before");
        out.push_back(sent ? "sent" : sent.error().to_string());
        zbytes::BytesListWriter echoed(4096);
        auto got = co_await open.source.pump_once(echoed);
        out.push_back(got ? std::to_string(got->bytes) : got.error().to_string());
        // Filled only after the echo of "before" came back, so the tasks the open session needs
        // already have their places.
        runtime::testing::fill_task_table();
        Connection new_session(other_session, target.port());
        sent = co_await new_session.send("x");
        out.push_back(sent ? "sent" : sent.error().to_string());
        Connection lookup(by_name, target.port(),
                          std::make_shared<SequenceResolver>(std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 1}}));
        sent = co_await lookup.send("x");
        out.push_back(sent ? "sent" : sent.error().to_string());
        sent = co_await open.send("after");
        out.push_back(sent ? "sent" : sent.error().to_string());
        (void)co_await open.sink.shutdown(std::nullopt, nullptr);
        // Only "after" is left to read, since the 6 bytes of "before" were taken by the earlier
        // pump.
        out.push_back(co_await open.receive_all());
        // Stays at 1: neither the refused session nor the refused lookup left an entry behind.
        out.push_back(std::to_string(hysteria2_session_count()));
        close_hysteria2_sessions();
        co_return out;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"sent", "6", "hysteria2 session refused: future has enough space",
                                                "hysteria2 resolve hy2.test:" + port +
                                                    " refused: future has enough space",
                                                "sent", "after<end>", "1"}));
}

}  // namespace
}  // namespace net::hysteria2
