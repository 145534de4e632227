// QUIC handshakes against the test server on loopback: certificate verification against a
// test CA, verification off, and the certificate pin.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/hysteria2/quic_client.hpp"
#include "runtime_testing/block_on.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"

namespace net::hysteria2 {
namespace {

using testing::TestCertificates;

class QuicHandshakeTest : public ::testing::Test {
protected:
    // Static because the suite hooks run without a fixture object. A failure to make the
    // certificates is kept in their error text and reported by start_server.
    static void SetUpTestSuite() { certs_ = new TestCertificates(TestCertificates::make()); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override { start_server({}); }
    // Takes the options by value because it fills in the certificate paths itself; callers set
    // just what differs from the defaults.
    void start_server(hysteria2_test::ServerOptions options) {
        ASSERT_TRUE(certs_->error.empty()) << certs_->error;
        options.cert_file = certs_->cert_file.string();
        options.key_file = certs_->key_file.string();
        // Destroys the old server before the new one starts. The assignment alone would have both
        // alive for a moment.
        server_.reset();
        server_ = hysteria2_test::Hysteria2TestServer::start(options);
        ASSERT_NE(server_, nullptr);
    }

    Hysteria2Endpoint endpoint() const {
        Hysteria2Endpoint e;
        e.server = "127.0.0.1";
        e.port = server_->port();
        e.sni = "hysteria.test";
        e.password = "secret";
        return e;
    }
    TrustSources test_ca() const { return TrustSources{{certs_->ca_file.string()}, ""}; }

    // Opens a client on a fresh worker thread, runs the handshake and then the pin check.
    common::IoResult<void> connect(const Hysteria2Endpoint& e, const TrustSources& trust) {
        const runtime::SocketAddr server = runtime::SocketAddr::v4({127, 0, 0, 1}, server_->port());
        // The coroutine captures by reference; the captured objects stay alive because this call
        // blocks until it has the coroutine's result.
        return runtime::testing::block_on_fresh_thread([&]() -> runtime::Task<common::IoResult<void>> {
            auto client = QuicClient::open(e, server, trust);
            if (!client) co_return std::unexpected(std::move(client.error()));
            if (auto done = co_await (*client)->handshake(); !done) co_return done;
            // Runs after the handshake, since the server's certificate is not known earlier, and
            // while the client still owns the connection. It does not depend on skip_cert_verify.
            co_return verify_certificate_pin((*client)->connection(), e.pin_sha256);
        });
    }

    bool server_saw_handshake() const {
        // The client can finish its handshake before the server has counted it, so this polls for
        // up to 200 × 10 ms, about two seconds, instead of looking once.
        for (int i = 0; i < 200 && server_->handshakes_completed() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server_->handshakes_completed() > 0;
    }

    static TestCertificates* certs_;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> server_;
};

TestCertificates* QuicHandshakeTest::certs_ = nullptr;

TEST_F(QuicHandshakeTest, VerifiedAgainstTheTestCa) {
    auto result = connect(endpoint(), test_ca());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(server_saw_handshake());
}

TEST_F(QuicHandshakeTest, VerificationFailsForAnUntrustedCaOrAnotherName) {
    struct Case {
        const char* what;
        std::optional<TrustSources> trust;
        const char* sni;
    };
    // Each case breaks one condition: the first two trust something other than the test CA, the
    // third trusts it but asks for another name. An empty trust stands for the test CA and is
    // filled in below.
    for (const Case& c : {Case{"system trust only", TrustSources::system(), "hysteria.test"},
                          Case{"empty trust store", TrustSources{}, "hysteria.test"},
                          Case{"name not in the certificate", std::nullopt, "other.test"}}) {
        SCOPED_TRACE(c.what);
        Hysteria2Endpoint e = endpoint();
        e.sni = c.sni;
        auto result = connect(e, c.trust.value_or(test_ca()));
        ASSERT_FALSE(result.has_value());
        // The kind and the prefix tell a failed verification from a pin mismatch (InvalidData) and
        // from a close by the server (ConnectionAborted).
        EXPECT_EQ(result.error().kind(), common::IoErrorKind::Other);
        EXPECT_TRUE(result.error().to_string().starts_with("quic: ")) << result.error().to_string();
    }
}

TEST_F(QuicHandshakeTest, AConnectionClosedByTheServerEndsTheHandshake) {
    hysteria2_test::ServerOptions options;
    options.refuse_connections = true;
    // Replaces the server that SetUp started; endpoint() is called afterwards and so picks up the
    // new port.
    start_server(options);
    auto result = connect(endpoint(), test_ca());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), common::IoErrorKind::ConnectionAborted);
    EXPECT_EQ(result.error().to_string(), "hysteria2 quic handshake closed");
}

TEST_F(QuicHandshakeTest, SkipCertVerifyAcceptsAnUntrustedCertificate) {
    Hysteria2Endpoint e = endpoint();
    e.skip_cert_verify = true;
    // The wrong name and the empty trust store each fail the handshake when verification is on, so
    // success here shows that both checks are skipped.
    e.sni = "other.test";
    auto result = connect(e, TrustSources{});
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(server_saw_handshake());
}

TEST_F(QuicHandshakeTest, CertificatePinIsCheckedWithOrWithoutVerification) {
    struct Case {
        bool skip_cert_verify;
        std::string pin;
        bool matches;
    };
    const std::string fingerprint = certs_->fingerprint_sha256;  // "AB:CD:..."
    std::string spaced = fingerprint;
    std::replace(spaced.begin(), spaced.end(), ':', ' ');
    std::string wrong = fingerprint;
    // Changes one digit and always to a different one: a leading 'A' becomes '0', and a leading
    // '0' becomes '1'.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Spaces instead of colons and whitespace around the pin must not matter, but a pin with an
    // extra byte must fail even though it begins with the right fingerprint.
    for (const Case& c : {Case{true, fingerprint, true}, Case{false, fingerprint, true},
                          Case{true, "\t" + spaced + "\n", true}, Case{true, wrong, false},
                          Case{false, wrong, false}, Case{true, fingerprint + "00", false}}) {
        SCOPED_TRACE(c.pin);
        Hysteria2Endpoint e = endpoint();
        e.skip_cert_verify = c.skip_cert_verify;
        e.pin_sha256 = SharedText(c.pin);
        // Trusts the test CA, so the cases with verification on get through the handshake and
        // their result is decided by the pin.
        auto result = connect(e, test_ca());
        if (c.matches) {
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), common::IoErrorKind::InvalidData);
            EXPECT_EQ(result.error().to_string(), "hysteria2 server certificate does not match configured pinSHA256");
        }
    }
}

}  // namespace
}  // namespace net::hysteria2
