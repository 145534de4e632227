// The test server's HTTP/3 authentication, driven by a small HTTP/3 client made here from
// nghttp3 over the QUIC client: the fields the server decodes and the status it answers.

#include <nghttp3/nghttp3.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/quic_client.hpp"
#include "runtime_testing/block_on.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"

namespace net::hysteria2 {
namespace {

using testing::TestCertificates;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/3 client connection on top of the QUIC client; sends one request and collects
// the response's status.
class H3Probe : public QuicStreamHandler {
public:
    // Keeps a reference, so the client must outlive the probe. The caller still has to install the
    // probe as the connection's stream handler.
    explicit H3Probe(QuicClient& client) : client_(client) {}
    ~H3Probe() override {
        if (h3_ != nullptr) nghttp3_conn_del(h3_);
    }

    // Sets up the HTTP/3 connection and queues the request, returning its stream id. Nothing is
    // written to QUIC here; pump does that. Call it once, after the handshake, since the server's
    // stream limits are not known earlier.
    common::IoResult<std::int64_t> start(const Fields& fields) {
        nghttp3_callbacks callbacks{};
        // The callbacks are plain C function pointers and cannot capture, so each gets back to the
        // probe through the user pointer given to nghttp3_conn_client_new.
        callbacks.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name,
                                   nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
            nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
            nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
            if (std::string_view(reinterpret_cast<char*>(n.base), n.len) == ":status") {
                static_cast<H3Probe*>(user)->status_ = std::string(reinterpret_cast<char*>(v.base), v.len);
            }
            return 0;
        };
        callbacks.end_stream = [](nghttp3_conn*, std::int64_t, void* user, void*) {
            static_cast<H3Probe*>(user)->finished_ = true;
            return 0;
        };
        // nghttp3 asks for these when it finds a response malformed.
        callbacks.stop_sending = [](nghttp3_conn*, std::int64_t, std::uint64_t, void* user, void*) {
            static_cast<H3Probe*>(user)->rejected_ = true;
            return 0;
        };
        callbacks.reset_stream = [](nghttp3_conn*, std::int64_t, std::uint64_t, void* user, void*) {
            static_cast<H3Probe*>(user)->rejected_ = true;
            return 0;
        };
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        if (nghttp3_conn_client_new(&h3_, &callbacks, &settings, nullptr, this) != 0) {
            return common::io_fail(common::IoErrorKind::Other, "http/3 client");
        }
        std::int64_t ids[3];
        for (std::int64_t& id : ids) {
            auto opened = client_.connection().open_uni_stream();
            // Two layers to check: the call may fail, or succeed without a stream to give.
            if (!opened || !*opened) return common::io_fail(common::IoErrorKind::Other, "uni stream");
            id = **opened;
        }
        // nghttp3 needs the control stream and both QPACK streams bound before a request is
        // submitted.
        nghttp3_conn_bind_control_stream(h3_, ids[0]);
        nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]);
        auto request = client_.connection().open_bidi_stream();
        if (!request || !*request) return common::io_fail(common::IoErrorKind::Other, "bidi stream");
        std::vector<nghttp3_nv> nva;
        for (const auto& [name, value] : fields) {
            // nghttp3's struct wants non-const pointers but does not write through them. Without
            // the no-copy flags it copies names and values, so fields need only live until the
            // submit call returns.
            nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                     value.size(), NGHTTP3_NV_FLAG_NONE});
        }
        // A null data reader means no body: the request stream ends right after the header fields,
        // which pump sees as fin.
        if (nghttp3_conn_submit_request(h3_, **request, nva.data(), nva.size(), nullptr, nullptr) != 0) {
            return common::io_fail(common::IoErrorKind::Other, "submit");
        }
        return **request;
    }

    // Moves what nghttp3 has to send into QUIC stream writes.
    common::IoResult<void> pump() {
        for (;;) {
            std::int64_t id = -1;
            int fin = 0;
            nghttp3_vec vec[8];
            // Yields up to 8 slices for one stream. A negative id means nothing is left to send; n
            // can be 0 with a valid id when only the end of the stream is due.
            nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, 8);
            if (n < 0) return common::io_fail(common::IoErrorKind::Other, nghttp3_strerror(static_cast<int>(n)));
            if (id < 0) return {};
            std::size_t total = 0;
            for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
            std::vector<std::uint8_t> flat;
            for (nghttp3_ssize i = 0; i < n; ++i) flat.insert(flat.end(), vec[i].base, vec[i].base + vec[i].len);
            // nghttp3 keeps its own copy until acknowledged; this one lives until then too.
            pending_.push_back(std::move(flat));
            // The bytes sent live in pending_, which is never trimmed. When the outer vector grows
            // it moves the inner ones, and their heap buffers stay where they are, so earlier
            // spans remain valid.
            auto sent = client_.send_stream(id, pending_.back(), fin != 0);
            if (!sent) return std::unexpected(std::move(sent.error()));
            // A partial write is treated as an error and not resumed, which is enough for one
            // small request.
            if (sent->taken != total || (fin && !sent->fin_taken)) {
                return common::io_fail(common::IoErrorKind::WouldBlock, "stream blocked");
            }
            // Without this, nghttp3 would offer the same bytes again on the next turn of the loop.
            nghttp3_conn_add_write_offset(h3_, id, total);
        }
    }

    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> d, bool fin) override {
        // The handler has no return value, so the error is only noted here; the loop in
        // authenticate checks failed() and gives up.
        if (nghttp3_conn_read_stream(h3_, id, d.data(), d.size(), fin ? 1 : 0) < 0) failed_ = true;
    }
    void on_stream_acked(std::int64_t id, std::uint64_t, std::uint64_t len) override {
        // Lets nghttp3 release the buffers it holds for the acknowledged bytes.
        nghttp3_conn_add_ack_offset(h3_, id, len);
    }
    void on_stream_close(std::int64_t, std::optional<std::uint64_t>) override {}
    void on_stream_reset(std::int64_t, std::uint64_t code) override { reset_ = code; }
    void on_stream_stop_sending(std::int64_t, std::uint64_t) override {}
    void on_extend_max_local_streams_bidi(std::uint64_t) override {}

    // The status, "reset N" or "none".
    std::string outcome() const {
        // The order matters: a reset or a malformed response wins over a status that may have been
        // received before it.
        if (reset_) return "reset " + std::to_string(*reset_);
        if (rejected_) return "malformed";
        return status_.empty() ? "none" : status_;
    }
    // Any of the three endings counts. A read error does not, so a waiting loop must also check
    // failed().
    bool done() const { return finished_ || rejected_ || reset_.has_value(); }
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }

private:
    QuicClient& client_;
    nghttp3_conn* h3_ = nullptr;
    std::vector<std::vector<std::uint8_t>> pending_;
    std::string status_;
    bool finished_ = false;
    bool failed_ = false;
    bool rejected_ = false;
    std::optional<std::uint64_t> reset_;
};

// The test changes the password by position, so "hysteria-auth" has to stay at index 4. The list
// has the same fields in the same order as auth_request_fields.
const Fields kAuthFields = {{":method", "POST"},          {":scheme", "https"},       {":authority", "hysteria"},
                            {":path", "/auth"},           {"hysteria-auth", "secret"}, {"hysteria-cc-rx", "0"},
                            {"hysteria-padding", ""}};

// The certificates are made once and shared by the whole suite, while each authenticate call
// starts a server of its own.
class QuicAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates(TestCertificates::make()); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    // The status the server answered, or an error.
    common::IoResult<std::string> authenticate(hysteria2_test::ServerOptions options, const Fields& fields) {
        options.cert_file = certs_->cert_file.string();
        options.key_file = certs_->key_file.string();
        // Kept in a member so that the test can read the recorded requests after this returns. A
        // new call replaces the previous server, and its records go with it.
        server_ = hysteria2_test::Hysteria2TestServer::start(options);
        if (!server_) return common::io_fail(common::IoErrorKind::Other, "server did not start");
        Hysteria2Endpoint e;
        e.server = "127.0.0.1";
        e.port = server_->port();
        e.sni = "hysteria.test";
        const runtime::SocketAddr server = runtime::SocketAddr::v4({127, 0, 0, 1}, server_->port());
        const TrustSources trust{{certs_->ca_file.string()}, ""};
        // Capturing by reference works because this call blocks until the task is finished.
        return runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<common::IoResult<std::string>> {
            auto opened = QuicClient::open(e, server, trust);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            QuicClient& client = **opened;
            H3Probe probe(client);
            // Installed before the handshake so that stream data arriving right after it already
            // reaches the probe.
            client.connection().set_stream_handler(&probe);
            if (auto hs = co_await client.handshake(); !hs) co_return std::unexpected(std::move(hs.error()));
            if (auto started = probe.start(fields); !started) co_return std::unexpected(std::move(started.error()));
            // Checked only when wait_for_io returns, so it bounds the loop between waits and does
            // not cut one short.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!probe.done()) {
                if (probe.failed() || client.connection().is_closed() || std::chrono::steady_clock::now() > deadline) {
                    co_return common::io_fail(common::IoErrorKind::Other, "no answer");
                }
                // Pumped on each turn, not just once, because reading the server's streams can
                // give nghttp3 more to send.
                if (auto pumped = probe.pump(); !pumped) co_return std::unexpected(std::move(pumped.error()));
                if (auto step = co_await client.wait_for_io(); !step) co_return std::unexpected(std::move(step.error()));
            }
            co_return probe.outcome();
        });
    }

    static TestCertificates* certs_;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> server_;
};

TestCertificates* QuicAuthTest::certs_ = nullptr;

TEST_F(QuicAuthTest, ServerDecodesTheFieldsInOrderAndAnswersByPassword) {
    Fields wrong = kAuthFields;
    wrong[4].second = "guess";
    hysteria2_test::ServerOptions forced;
    forced.auth_status = 200;
    hysteria2_test::ServerOptions no_status;
    no_status.auth_without_status = true;
    hysteria2_test::ServerOptions reset;
    // 0x10c is 268 in decimal, the form in which outcome() prints it.
    reset.auth_reset_code = 0x10c;
    struct Case {
        const char* what;
        Fields fields;
        hysteria2_test::ServerOptions options;
        std::string status;
    };
    for (const Case& c : {Case{"right password", kAuthFields, {}, "233"}, Case{"wrong password", wrong, {}, "404"},
                          Case{"forced status", kAuthFields, forced, "200"},
                          Case{"no status, which HTTP/3 calls malformed", kAuthFields, no_status, "malformed"},
                          Case{"reset", kAuthFields, reset, "reset 268"}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(certs_->error.empty()) << certs_->error;
        // The list's elements are const, and authenticate fills in the certificate paths on its
        // own copy.
        hysteria2_test::ServerOptions options = c.options;
        auto status = authenticate(options, c.fields);
        ASSERT_TRUE(status.has_value()) << status.error().to_string();
        EXPECT_EQ(*status, c.status);
        const auto auths = server_->auth_requests();
        // The server is new for each case, so exactly one request must be recorded.
        ASSERT_EQ(auths.size(), 1u);
        // The first bidirectional stream a QUIC client opens has id 0; the three unidirectional
        // ones opened before it are numbered separately.
        EXPECT_EQ(auths[0].stream_id, 0);
        // Comparing the vectors checks order as well as content, including the empty padding
        // value.
        EXPECT_EQ(auths[0].fields, c.fields);
    }
}

}  // namespace
}  // namespace net::hysteria2
