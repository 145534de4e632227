// URL latency tests end to end: the engine's own local proxy carries HEAD requests to a local
// origin answering 204, plain and through CONNECT to a TLS origin, directly and through real
// ss-server and trojan peers; a stopped proxy gets its own error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/url_test/url_test.hpp"

namespace vpn_stack::url_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::ScopedEnv;

// The id of the proxy the store holds without SetUp adding it; it explains why three added proxies
// give four results.
constexpr std::int64_t kDirectProxyId = 1;

// A file that cannot be opened reads as an empty string, so a test that looks for missing text
// must first show that the file has content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper; the
// caller carries on with its next statement.
void run_ok(const std::vector<std::string>& argv) {
    auto result = testing_support::run_command(argv);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->exit_code, 0) << result->output;
}

std::string origin_script() { return std::string(TARVO_TEST_DATA_DIR) + "/tests/url_test_origin.py"; }

// The peers, the certificate files and both origins are started once and shared by all tests,
// while the store, the environment and the engine are built anew for each test. Tests may
// therefore change their own store, but not the shared state.
class UrlTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peers_ = std::make_unique<engine_test::EnginePeers>();
        files_ = std::make_unique<testing_support::TempDir>();
        const fs::path dir = files_->path();
        // The TLS origin's certificate names 127.0.0.1; trusted beside the trojan peer's CA.
        run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", (dir / "origin.key").string(), "-out", (dir / "origin.crt").string(), "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        // Both certificates go into one PEM file because SSL_CERT_FILE names a single file. The
        // temporary stream is closed at the end of this statement, so the text is on disk before
        // an engine starts.
        std::ofstream(dir / "trust.pem") << read_file(peers_->ca_file) << read_file(dir / "origin.crt");

        // The port is picked first because the script must be told to bind it and start_listening
        // is given the same number.
        plain_port_ = testing_support::free_tcp_port();
        auto plain = testing_support::start_listening({"python3", origin_script(), "--port",
                                                       std::to_string(plain_port_)},
                                                      plain_port_);
        ASSERT_TRUE(plain) << plain.error().message;
        plain_ = std::make_unique<testing_support::ChildProcess>(std::move(*plain));
        tls_port_ = testing_support::free_tcp_port();
        // Only this origin gets a request log; EveryProxyPlainAndThroughConnect reads it to see
        // which headers came through the tunnel.
        auto tls = testing_support::start_listening(
            {"python3", origin_script(), "--port", std::to_string(tls_port_), "--cert", (dir / "origin.crt").string(),
             "--key", (dir / "origin.key").string(), "--log", (dir / "tls-requests.log").string()},
            tls_port_);
        ASSERT_TRUE(tls) << tls.error().message;
        tls_ = std::make_unique<testing_support::ChildProcess>(std::move(*tls));
    }

    static void TearDownTestSuite() {
        // Both origins go before files_, whose directory holds the TLS origin's key, certificate
        // and log.
        tls_.reset();
        plain_.reset();
        peers_.reset();
        files_.reset();
    }

    void SetUp() override {
        // An assertion that fails in SetUpTestSuite leaves some of these pointers null. Checking
        // here makes each test fail with a message instead of dereferencing null below.
        ASSERT_TRUE(peers_ && plain_ && tls_);
        // Both variables are set before vpn_start, so the engine starts with the peers' DNS server
        // and the combined trust file already in its environment.
        dns_.emplace("VPN_STACK_DNS_SERVERS", fmt::format("127.0.0.1:{}", peers_->dns_port));
        ca_.emplace("SSL_CERT_FILE", (files_->path() / "trust.pem").string());
        auto manager = vpn_config::ConfigManager::open(store_.dir());
        ASSERT_TRUE(manager) << manager.error().message;
        auto ss = manager->add_ss_url("ss", peers_->ss_link());
        auto trojan = manager->add_trojan_url("trojan", peers_->trojan_link());
        // A Shadowsocks proxy whose server is not running.
        const std::uint16_t stopped_port = testing_support::free_tcp_port();
        auto stopped = manager->add_ss_url(
            "stopped", fmt::format("ss://YWVzLTEyOC1nY206c3MtdGVzdC1wYXNzd29yZA==@127.0.0.1:{}#stopped", stopped_port));
        ASSERT_TRUE(ss) << ss.error().message;
        ASSERT_TRUE(trojan) << trojan.error().message;
        ASSERT_TRUE(stopped) << stopped.error().message;
        // The ids come from the store, and the tests compare against these values instead of fixed
        // numbers.
        ss_ = *ss;
        trojan_ = *trojan;
        stopped_ = *stopped;

        Config config;
        config.config_dir = store_.dir().string();
        // Port 0 lets the system choose a free port, so the engines of different tests do not
        // compete for a fixed one.
        config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
        auto stack = vpn_start(std::move(config));
        ASSERT_TRUE(stack) << stack.error().message;
        stack_.emplace(std::move(*stack));
    }

    // The default of 16 is well above the four proxies in the store, so the limit does not matter
    // unless a test passes its own value.
    UrlTestOptions options(const std::string& url, std::size_t parallel = 16) const {
        return UrlTestOptions{url, 5s, parallel};
    }
    std::string plain_url() const { return fmt::format("http://127.0.0.1:{}/generate_204", plain_port_); }
    std::string tls_url() const { return fmt::format("https://127.0.0.1:{}/generate_204", tls_port_); }

    static std::unique_ptr<engine_test::EnginePeers> peers_;
    static std::unique_ptr<testing_support::TempDir> files_;
    static std::unique_ptr<testing_support::ChildProcess> plain_;
    static std::unique_ptr<testing_support::ChildProcess> tls_;
    static std::uint16_t plain_port_;
    static std::uint16_t tls_port_;

    // Members are destroyed in reverse order: the engine in stack_ goes first, then the store it
    // was started on, and the environment is restored last. Keep stack_ at the end.
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "2"};
    std::optional<ScopedEnv> dns_;
    std::optional<ScopedEnv> ca_;
    testing::TestStore store_;
    std::int64_t ss_ = 0, trojan_ = 0, stopped_ = 0;
    std::optional<VpnStack> stack_;
};

std::unique_ptr<engine_test::EnginePeers> UrlTests::peers_;
std::unique_ptr<testing_support::TempDir> UrlTests::files_;
std::unique_ptr<testing_support::ChildProcess> UrlTests::plain_;
std::unique_ptr<testing_support::ChildProcess> UrlTests::tls_;
std::uint16_t UrlTests::plain_port_ = 0;
std::uint16_t UrlTests::tls_port_ = 0;

TEST_F(UrlTests, EveryProxyPlainAndThroughConnect) {
    // The http URL takes the plain path and the https URL the CONNECT path; the same expectations
    // hold for both.
    for (const std::string& url : {plain_url(), tls_url()}) {
        SCOPED_TRACE(url);
        auto results = test_all_proxy_latency(*stack_, options(url));
        ASSERT_TRUE(results) << results.error().message;
        std::vector<std::int64_t> ids;
        for (const auto& r : *results) ids.push_back(r.proxy.id);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        // Comparing the whole list also catches a missing or repeated proxy. It relies on the
        // store giving out rising ids in the order SetUp adds the proxies: ss, trojan, stopped.
        EXPECT_EQ(ids, (std::vector<std::int64_t>{kDirectProxyId, ss_, trojan_, stopped_}));
        for (const auto& r : *results) {
            SCOPED_TRACE(r.proxy.name);
            if (r.proxy.id == stopped_) {
                ASSERT_TRUE(r.error.has_value());
                EXPECT_FALSE(r.latency_ms.has_value());
                // Only the text up to the bracket is compared, since the code and wording behind
                // it may differ between the plain and the CONNECT request.
                EXPECT_TRUE(r.error->starts_with("request failed: [")) << *r.error;
            } else {
                // The message after << is evaluated only when the expectation fails, which is when
                // the error has a value, so the dereference is valid.
                EXPECT_FALSE(r.error.has_value()) << *r.error;
                ASSERT_TRUE(r.latency_ms.has_value());
                // Latency is rounded up to whole milliseconds, so even a loopback request that
                // takes a fraction of one reports at least 1.
                EXPECT_GE(*r.latency_ms, 1u);
            }
        }
    }
    // The proxy-id header went to the proxy only, never to the TLS origin.
    const std::string seen = read_file(files_->path() / "tls-requests.log");
    // Shows that the log exists and records headers. Without it, the next check would also pass on
    // a missing or empty log.
    EXPECT_NE(seen.find("User-Agent"), std::string::npos);
    EXPECT_EQ(seen.find("X-Zev-Proxy-Id"), std::string::npos) << seen;
}

// Separates two kinds of failure: a proxy that exists but cannot be reached gives a successful
// call whose result carries the error, while an unknown id fails the call itself.
TEST_F(UrlTests, OneProxyAndAMissingOne) {
    auto result = test_proxy_latency(*stack_, ss_, options(plain_url()));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->proxy.name, "ss");
    EXPECT_TRUE(result->latency_ms.has_value()) << result->error.value_or("");

    auto stopped = test_proxy_latency(*stack_, stopped_, options(plain_url()));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->error.has_value());

    auto missing = test_proxy_latency(*stack_, 4242, options(plain_url()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "proxy 4242 not found");
}

TEST_F(UrlTests, ASchemeThatIsNeitherHttpNorHttpsIsEachProxysError) {
    // The run succeeds and each proxy, the direct one included, carries the scheme error. Parallel
    // 0 must still cover all four proxies.
    auto results = test_all_proxy_latency(*stack_, options("ftp://127.0.0.1/file", 0));
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 4u);
    // Comparing the optional with the text also fails cleanly when no error is set.
    for (const auto& r : *results) EXPECT_EQ(r.error, "unsupported url test scheme: ftp");
}

TEST_F(UrlTests, EnginesWithoutStoreOrListener) {
    Config fixed;
    // Fixed direct routing comes without a store. The listener is enabled, so the missing store is
    // the only reason left to refuse.
    fixed.routing.kind = RoutingMode::Direct{};
    fixed.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto direct = vpn_start(std::move(fixed));
    ASSERT_TRUE(direct) << direct.error().message;
    auto all = test_all_proxy_latency(*direct, options(plain_url()));
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, "url test requires database-backed routing");

    // The store is opened before the listener is asked for.
    UrlTestTarget no_listener{stack_->db_path, std::nullopt};
    // Uses an id that is in the store, so the refusal cannot come from the proxy lookup.
    auto one = test_proxy_latency(no_listener, kDirectProxyId, options(plain_url()));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "HTTP proxy listener is disabled");
}

// The time-out is each request's limit: a listener that never answers costs one time-out.
TEST_F(UrlTests, ASilentListenerTimesOut) {
    const std::uint16_t port = testing_support::free_tcp_port();
    // The script keeps every accepted socket in the list c. Otherwise Python would close each
    // dropped socket, and the client would see a closed connection instead of silence. The port is
    // the only brace field; fmt would read any other brace in the script as a field too.
    auto silent = testing_support::start_listening({"python3", "-c",
                                                    fmt::format("import socket,time\n"
                                                                "s=socket.socket()\n"
                                                                "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                                                "s.bind(('127.0.0.1',{}))\n"
                                                                "s.listen(16)\n"
                                                                "c=[]\n"
                                                                "while True: c.append(s.accept())\n",
                                                                port)},
                                                   port);
    ASSERT_TRUE(silent) << silent.error().message;
    // The silent socket is passed as the proxy address itself, so this request does not go through
    // the fixture's engine.
    auto result = test_url_with_proxy_header(runtime::SocketAddr::v4({127, 0, 0, 1}, port), 1, plain_url(), 300ms);
    ASSERT_FALSE(result);
    // The code in the brackets is matched here, because any other request failure would mean that
    // the time limit was not what ended the request.
    EXPECT_TRUE(result.error().message.starts_with("request failed: [28] ")) << result.error().message;
}

}  // namespace
}  // namespace vpn_stack::url_test
