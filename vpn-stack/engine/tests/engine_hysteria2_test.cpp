// The engine's Hysteria2 route end to end: curl through the local proxy, a Hysteria2 test
// server on loopback, and the engine's HTTP origin behind it.
#include <gtest/gtest.h>


#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using connection_table::ExportedConnection;
using engine_test::EnginePeers;
using engine_test::ScopedEnv;

// The peers and certificates are costly and shared by the suite, while each test gets its own
// store, server and engine. Members are destroyed in reverse order, so the engine goes before the
// server it talks to and the store it was started from; keep that order when adding members.
class EngineHysteria2 : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        peers_.reset();
        certs_.reset();
    }

    void SetUp() override {
        // The constructor of the peers cannot return a failure, so a fatal assertion inside it is
        // looked up afterwards. Dropping the half-started peers makes the next test try again
        // instead of using them.
        if (!peers_) {
            peers_ = std::make_unique<EnginePeers>();
            if (HasFatalFailure()) {
                peers_.reset();
                return;
            }
            certs_ = std::make_unique<net::hysteria2::testing::TestCertificates>(
                net::hysteria2::testing::TestCertificates::make());
        }
        ASSERT_TRUE(certs_->error.empty()) << certs_->error;
    }

    // Starts the server and the engine with one stored Hysteria2 proxy.
    void start(hysteria2_test::ServerOptions options = {}) {
        // The options are a by-value copy, so a test sets only what it varies, such as the TCP
        // mode, and the certificate paths are filled in here.
        options.cert_file = certs_->cert_file.string();
        options.key_file = certs_->key_file.string();
        server_ = hysteria2_test::Hysteria2TestServer::start(options);
        ASSERT_NE(server_, nullptr);
        auto manager = vpn_config::ConfigManager::open(store_.dir());
        ASSERT_TRUE(manager);
        // The test CA is not in the system store: the pin checks the server.
        auto hy2 = manager->add_hysteria2_url(
            "hy2", fmt::format("hysteria2://secret@127.0.0.1:{}?sni=hysteria.test&insecure=1&pinSHA256={}#hy2",
                               server_->port(), certs_->fingerprint_sha256));
        ASSERT_TRUE(hy2) << hy2.error().message;
        // Kept so that tests can name this proxy in each request instead of depending on routing
        // rules.
        proxy_id_ = *hy2;
        Config config;
        config.config_dir = store_.dir().string();
        config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
        auto stack = vpn_start(std::move(config));
        ASSERT_TRUE(stack) << stack.error().message;
        stack_.emplace(std::move(*stack));
        // The listener was asked for port 0, so the real port is known only from the running
        // engine.
        port_ = stack_->http_proxy_addr->port;
    }

    std::string origin(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", peers_->origin_port, path);
    }

    std::optional<ExportedConnection> next_closed_record() { return closed_records_.next(*stack_); }

    static std::unique_ptr<EnginePeers> peers_;
    static std::unique_ptr<net::hysteria2::testing::TestCertificates> certs_;
    // One worker is a precondition of the session test: its count of one authentication and its
    // stream numbers assume that both connections meet in the same worker.
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "1"};
    testing::TestStore store_;
    std::unique_ptr<hysteria2_test::Hysteria2TestServer> server_;
    std::optional<VpnStack> stack_;
    std::int64_t proxy_id_ = 0;
    std::uint16_t port_ = 0;
    engine_test::ClosedRecords closed_records_;
};

std::unique_ptr<EnginePeers> EngineHysteria2::peers_;
std::unique_ptr<net::hysteria2::testing::TestCertificates> EngineHysteria2::certs_;

TEST_F(EngineHysteria2, CurlThroughTheRouteSharesOneSession) {
    start();
    for (const bool tunnel : {false, true}) {
        const auto result =
            engine_test::curl_through_proxy(port_, origin("/hello"), {.tunnel = tunnel, .proxy_id = proxy_id_});
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output, "hello /hello");
        const auto record = next_closed_record();
        ASSERT_TRUE(record);
        // Records of this route carry endpoint protocol 3, whether the request succeeds or the
        // server refuses it.
        EXPECT_EQ(record->endpoint_protocol, 3);
        EXPECT_EQ(record->phase, connection_table::kPhaseEnded);
    }
    // One worker: both connections went over one session, as streams 4 and 8.
    const auto requests = server_->tcp_requests();
    // QUIC numbers the streams a client opens in both directions 0, 4, 8 and so on. Stream 0 is
    // used up by the authentication request, so the first proxied connection gets 4 and the second
    // 8. A second session would start over at 4.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].stream_id, 4);
    EXPECT_EQ(requests[1].stream_id, 8);
    // Each session authenticates once, so one request here confirms that the second connection
    // reused the first one's session.
    EXPECT_EQ(server_->auth_requests().size(), 1u);
}

TEST_F(EngineHysteria2, LargeDownloadArrivesWhole) {
    start();
    testing_support::TempDir out;
    const std::size_t size = 100 * 1000 * 1000;
    // The body goes to a file, which keeps 100,000,000 bytes out of the captured output and gives
    // sha256sum something to read.
    const auto result = engine_test::curl_through_proxy(port_, origin(fmt::format("/big/{}", size)),
                                                        {.proxy_id = proxy_id_,
                                                         .output = out.path() / "big",
                                                         // 100 MB under the sanitizers on a busy machine
                                                         .max_time = std::chrono::seconds(300)});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto via = testing_support::run_command({"sha256sum", (out.path() / "big").string()});
    // The reference is the same path fetched straight from the origin; --noproxy '*' keeps a proxy
    // set in the environment out of it.
    const auto direct = testing_support::run_command(
        {"sh", "-c", fmt::format("curl -s --noproxy '*' {} | sha256sum", origin(fmt::format("/big/{}", size)))});
    ASSERT_TRUE(via && direct);
    // A SHA-256 digest is 64 hex digits. What sha256sum prints after it is the file name, which
    // differs between the two runs, so only the digest is compared.
    EXPECT_EQ(via->output.substr(0, 64), direct->output.substr(0, 64));
}

TEST_F(EngineHysteria2, RefusalFailsTheConnection) {
    hysteria2_test::ServerOptions options;
    options.tcp_mode = hysteria2_test::TcpMode::Refuse;
    start(options);
    const auto result = engine_test::curl_through_proxy(port_, origin("/hello"), {.proxy_id = proxy_id_});
    EXPECT_NE(result.exit_code, 0);
    const auto record = next_closed_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->endpoint_protocol, 3);
    // The record holds a reference to its message, not the text itself; the exported snapshot
    // resolves it.
    EXPECT_EQ(stack_->export_connections().text(record->error_message), "hysteria2 tcp request failed: error");
}

TEST_F(EngineHysteria2, NetworkChangeClosesTheSessions) {
    start();
    testing_support::TempDir out;
    // Run in the background, since the download has to be still in progress when the network
    // changes.
    auto download = testing_support::ChildProcess::start(
        engine_test::curl_argv(port_, origin("/slow"), {.proxy_id = proxy_id_, .output = out.path() / "slow"}));
    ASSERT_TRUE(download);
    // Waiting for received bytes makes sure the change hits a working relay and not a connection
    // still being set up.
    const auto running = engine_test::wait_for_receiving_record(*stack_);
    ASSERT_TRUE(running);
    stack_->network_changed();
    const auto record = next_closed_record();
    ASSERT_TRUE(record);
    // The same id shows that the record which closed is the running download, and the phase that
    // it was cancelled rather than finished.
    EXPECT_EQ(record->id, running->id);
    EXPECT_EQ(record->phase, connection_table::kPhaseCancelled);
    EXPECT_TRUE(download->wait_exit(std::chrono::seconds(10)));

    // The next connection authenticates a new session.
    const auto after = engine_test::curl_through_proxy(port_, origin("/hello"), {.proxy_id = proxy_id_});
    EXPECT_EQ(after.output, "hello /hello");
    // One authentication for the download and one for the request after the change: the old
    // session was not reused.
    EXPECT_EQ(server_->auth_requests().size(), 2u);
}

}  // namespace
}  // namespace vpn_stack
