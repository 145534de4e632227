// The engine as a local HTTP proxy end to end: curl through it to a local origin, directly
// and through real Shadowsocks (with and without HTTP obfuscation) and Trojan servers, each
// chosen by the stored rules or by the proxy-id header; refusals, network changes and
// clients that never finish their request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using connection_table::ExportedConnection;
using engine_test::CurlOptions;
using engine_test::EnginePeers;
using engine_test::ScopedEnv;
using vpn_config::RuleType;

// The id of the store's built-in Direct proxy. It is a fixed number, unlike the ids of the proxies
// added in write_rules, which are known only once they are stored.
constexpr std::int64_t kDirectProxyId = 1;

// Only the peers are shared between tests; store, environment and engine are new for each. Members
// are destroyed in reverse order, so the engine is released while its store directory and the
// environment variables still exist.
class EngineProxy : public ::testing::Test {
protected:
    static void TearDownTestSuite() { peers_.reset(); }

    void SetUp() override {
        // Started by the first test (shared by the rest), so that a peer that fails to start
        // fails that test instead of silently skipping the suite.
        if (!peers_) {
            peers_ = std::make_unique<EnginePeers>();
            // Constructors cannot use a fatal assertion to report failure to the caller, hence the
            // check afterwards. The reset lets the next test start the peers afresh.
            if (HasFatalFailure()) {
                peers_.reset();
                return;
            }
        }
        // These two variables depend on values the peers have only once started, so they are
        // optionals filled here, unlike the constant worker count. Both must be set before
        // vpn_start, and so must the rules.
        dns_.emplace("VPN_STACK_DNS_SERVERS", fmt::format("127.0.0.1:{}", peers_->dns_port));
        // SSL_CERT_FILE names the CA file that OpenSSL loads by default, which lets the
        // certificates of the test peers be verified.
        ca_.emplace("SSL_CERT_FILE", peers_->ca_file.string());
        write_rules();
        Config config;
        config.config_dir = store_.dir().string();
        config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
        auto stack = vpn_start(std::move(config));
        ASSERT_TRUE(stack) << stack.error().message;
        stack_.emplace(std::move(*stack));
        port_ = stack_->http_proxy_addr->port;
    }

    // Suffix "ss.test" through ss-server, keyword "obfs" through obfs-server, GeoIP DE
    // (127.0.0.2) through trojan, everything else Final, which is Direct.
    void write_rules() {
        auto manager = vpn_config::ConfigManager::open(store_.dir());
        ASSERT_TRUE(manager) << manager.error().message;
        auto ss = manager->add_ss_url("ss", peers_->ss_link());
        auto obfs = manager->add_ss_url("obfs", peers_->obfs_link());
        auto trojan = manager->add_trojan_url("trojan", peers_->trojan_link());
        ASSERT_TRUE(ss && obfs && trojan);
        // Names stand in for ids that exist only at run time, so that the tables of test cases can
        // be written down in advance.
        ids_ = {{"ss", *ss}, {"obfs", *obfs}, {"trojan", *trojan}, {"direct", kDirectProxyId}};

        auto ss_set = manager->add_ruleset("SsSet");
        auto obfs_set = manager->add_ruleset("ObfsSet");
        ASSERT_TRUE(ss_set && obfs_set);
        ASSERT_TRUE(manager->add_custom_rule(*ss_set, RuleType::DomainSuffix, "ss.test"));
        ASSERT_TRUE(manager->add_custom_rule(*obfs_set, RuleType::DomainKeyword, "obfs"));
        ASSERT_TRUE(manager->set_selection(*ss_set, *ss));
        ASSERT_TRUE(manager->set_selection(*obfs_set, *obfs));
        // The store already has a ruleset called Final, so it is looked up by name and only its
        // selection is set.
        ASSERT_TRUE(manager->set_selection(store_.ruleset_id("Final"), kDirectProxyId));

        // GeoIP rules come from rule lists and their databases, which no store call writes.
        const auto mmdb = store_.dir() / "loopback.mmdb";
        // The script writes the database file, so it has to succeed before the file is read below.
        // The failure text is the script's output if it ran, and otherwise the reason it could not
        // be started.
        auto written = testing_support::run_command(
            {"perl", std::string(TARVO_TEST_DATA_DIR) + "/tests/engine_geoip_fixture.pl", mmdb.string()});
        ASSERT_TRUE(written && written->exit_code == 0) << (written ? written->output : written.error().message);
        // The database and the ruleset are stored under this same url; change one and the other
        // must follow.
        const std::string url = "https://rules.example/geo.list";
        store_.add_geoip_database(url, testing::read_file(mmdb));
        const auto geo_set = store_.add_ruleset("GeoSet", url);
        store_.add_rule(geo_set, RuleType::GeoIP, "DE");
        ASSERT_TRUE(manager->set_selection(geo_set, *trojan));
    }

    // The origin's port never varies: the host alone decides which rule a request meets.
    std::string origin(const std::string& host, const std::string& path = "/hello") const {
        return fmt::format("http://{}:{}{}", host, peers_->origin_port, path);
    }

    std::optional<ExportedConnection> next_closed_record() { return closed_records_.next(*stack_); }

    static std::unique_ptr<EnginePeers> peers_;
    std::optional<ScopedEnv> dns_;
    std::optional<ScopedEnv> ca_;
    // Two workers, so the connection statistics in these tests are compared with vectors of two
    // entries.
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "2"};
    testing::TestStore store_;
    std::map<std::string, std::int64_t> ids_;
    std::optional<VpnStack> stack_;
    std::uint16_t port_ = 0;
    engine_test::ClosedRecords closed_records_;
};

std::unique_ptr<EnginePeers> EngineProxy::peers_;

TEST_F(EngineProxy, RelaysThroughTheChosenUpstream) {
    struct Case {
        std::string name;
        std::string host;
        std::optional<std::string> forced;  // proxy named by X-Zev-Proxy-Id
        std::string expected;               // proxy the record names
        std::uint8_t protocol;              // endpoint protocol of the record
        bool rule_matched;
    };
    const Case cases[] = {
        {"domain suffix to Shadowsocks", "www.ss.test", {}, "ss", 2, true},
        {"keyword to Shadowsocks behind HTTP obfuscation", "obfs.test", {}, "obfs", 2, true},
        {"GeoIP to Trojan", "127.0.0.2", {}, "trojan", 1, true},
        {"Final to Direct", "direct.test", {}, "direct", 0, false},
        {"proxy id to Trojan over the rules", "127.0.0.1", "trojan", "trojan", 1, false},
        {"proxy id to Shadowsocks", "127.0.0.1", "ss", "ss", 2, false},
        {"proxy id of the built-in Direct", "www.ss.test", "direct", "direct", 0, false},
    };
    for (const auto& c : cases) {
        // Seven cases in two forms make 14 connections. Both forms must give the same body and the
        // same kind of record.
        for (const bool tunnel : {false, true}) {
            SCOPED_TRACE(fmt::format("{} ({})", c.name, tunnel ? "CONNECT" : "absolute form"));
            CurlOptions options{.tunnel = tunnel};
            if (c.forced) {
                options.proxy_id = ids_.at(*c.forced);
            }
            const auto result = engine_test::curl_through_proxy(port_, origin(c.host), options);
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_EQ(result.output, "hello /hello");

            // Taken before the next request starts, so each record is checked against the case
            // that produced it.
            const auto record = next_closed_record();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->proxy_id, ids_.at(c.expected));
            EXPECT_EQ(record->endpoint_protocol, c.protocol);
            // A rule id of 0 means that no rule matched. That holds for a forced proxy and for the
            // fall to Final alike.
            EXPECT_EQ(record->rule_id != 0, c.rule_matched);
            EXPECT_EQ(record->phase, connection_table::kPhaseEnded);
            EXPECT_EQ(record->error_code, 0u);
            EXPECT_EQ(record->error_source, 0);
            EXPECT_EQ(record->target_port, peers_->origin_port);
            EXPECT_GT(record->tx_bytes, 0u);
            EXPECT_GT(record->rx_bytes, 0u);
            EXPECT_NE(record->connected_at_ms, 0u);
        }
    }
    // Each client's count is given back as its task ends, just after its record closed.
    EXPECT_TRUE(engine_test::wait_until([&] {
        return stack_->active_connection_stats() == std::vector<std::uint64_t>{0, 0};
    }));
}

TEST_F(EngineProxy, LargeBodiesArriveWhole) {
    // 8 MiB is 8,388,608 bytes, or 524,288 repeats of a 16-byte pattern, so an intact body ends on
    // a whole pattern. Length and tail together catch a truncated body.
    const std::size_t size = 8 * 1024 * 1024;
    // One host for each route: Direct, Shadowsocks and Trojan.
    for (const std::string host : {"direct.test", "www.ss.test", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        const auto result = engine_test::curl_through_proxy(port_, origin(host, fmt::format("/big/{}", size)),
                                                            {.tunnel = true});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output.size(), size);
        EXPECT_EQ(result.output.substr(size - 16), "0123456789abcdef");
        const auto record = next_closed_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, connection_table::kPhaseEnded);
    }
}

TEST_F(EngineProxy, UnknownForcedProxyIsRefused) {
    for (const bool tunnel : {false, true}) {
        const auto result = engine_test::curl_through_proxy(port_, origin("127.0.0.1"),
                                                            {.tunnel = tunnel, .proxy_id = 9999});
        EXPECT_NE(result.exit_code, 0);
        const auto record = next_closed_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, connection_table::kPhaseFailed);
        EXPECT_EQ(record->error_code, 12u);
        EXPECT_EQ(record->error_source, connection_table::kErrorSourceLocal);
        EXPECT_EQ(stack_->export_connections().text(record->error_message),
                  fmt::format("proxy 9999 not found for target 127.0.0.1:{}", peers_->origin_port));
        EXPECT_EQ(record->connected_at_ms, 0u);
    }
}

TEST_F(EngineProxy, NetworkChangeCancelsRunningDownloads) {
    testing_support::TempDir out;
    // A child process, because the test must act while curl is still downloading.
    auto download = testing_support::ChildProcess::start(engine_test::curl_argv(
        port_, origin("direct.test", "/slow"), {.tunnel = false, .output = out.path() / "slow"}));
    ASSERT_TRUE(download);
    const auto running = engine_test::wait_for_receiving_record(*stack_);
    ASSERT_TRUE(running);

    stack_->network_changed();
    const auto record = next_closed_record();
    // A fatal assertion inside the helper would only leave the helper. The wrapper ends the test
    // as well, before the record is dereferenced below.
    ASSERT_NO_FATAL_FAILURE(engine_test::expect_ended_by_network_change(*stack_, record, *running));
    EXPECT_EQ(record->error_source, connection_table::kErrorSourceLocal);
    EXPECT_TRUE(download->wait_exit(std::chrono::seconds(10)));

    // The next connection belongs to the new network generation and runs normally.
    const auto after = engine_test::curl_through_proxy(port_, origin("direct.test"));
    EXPECT_EQ(after.output, "hello /hello");
    const auto next = next_closed_record();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->phase, connection_table::kPhaseEnded);
}

TEST_F(EngineProxy, ReleaseEndsLiveConnectionsAndFreesTheAddress) {
    testing_support::TempDir out;
    auto download = testing_support::ChildProcess::start(engine_test::curl_argv(
        port_, origin("direct.test", "/slow"), {.tunnel = true, .output = out.path() / "slow"}));
    ASSERT_TRUE(download);
    // Only a relay that has already delivered bytes tests the release of a live connection; before
    // that, curl might still be connecting.
    ASSERT_TRUE(engine_test::wait_until([&] {
        return engine_test::find_record(stack_->export_connections(),
                                        [](const ExportedConnection& r) { return r.rx_bytes > 0; })
            .has_value();
    }));

    // Destroys the engine. The port was copied in SetUp, so it can still be asked for below.
    stack_.reset();
    EXPECT_TRUE(download->wait_exit(std::chrono::seconds(10)));  // the client saw its connection end
    Config config;
    config.routing.kind = RoutingMode::Direct{};
    // Asks for the released engine's own port, so this start succeeds only if the old listener has
    // let go of it.
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, port_);
    auto again = vpn_start(std::move(config));
    EXPECT_TRUE(again) << again.error().message;
}

// A client connected to the proxy, sending raw bytes.
common::OwnedFd connect_client(std::uint16_t port) {
    common::OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-fatal check, since fatal assertions can be used only in functions that return void.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

void send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a connection the proxy has already closed into a failed send; without it,
    // SIGPIPE would kill the whole test program. The whole text must go out in one call.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What the proxy sends before it closes the connection.
std::string read_to_end(int fd) {
    std::string received;
    char buffer[4096];
    ssize_t n;
    // The loop ends at an orderly close (0) and at an error such as a reset (-1), and in both
    // cases returns what came before. A peer that keeps the connection open blocks it.
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

TEST_F(EngineProxy, UnfinishedRequestsLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void(int fd)> client;
    };
    // Ends after the request line, without the blank line that closes a header, so on its own it
    // stays unfinished.
    const std::string head = fmt::format("GET http://127.0.0.1:{}/hello HTTP/1.1\r\n", peers_->origin_port);
    // The first case shuts down only the sending side, so the test can still read how the proxy
    // ends the connection. The padded header passes the limit by its 16,384 filler bytes alone,
    // whatever the rest adds.
    const Case cases[] = {
        {"half a header, then the client leaves", [&](int fd) { send_text(fd, head); ::shutdown(fd, SHUT_WR); }},
        {"a header over 16,384 bytes",
         [&](int fd) { send_text(fd, head + "X-Pad: " + std::string(16384, 'p') + "\r\n\r\n"); }},
        {"a request line the parser rejects", [&](int fd) { send_text(fd, "not a request line\r\n\r\n"); }},
        {"a repeated proxy id",
         [&](int fd) {
             // Both values are 1, the valid id of Direct, so it is the repetition that is refused
             // and not the proxy.
             send_text(fd, head + "X-Zev-Proxy-Id: 1\r\nX-Zev-Proxy-Id: 1\r\n\r\n");
         }},
        {"a network change while the header is still coming",
         [&](int fd) {
             send_text(fd, head);
             // Counted once the worker holds the client; then the change must end it.
             ASSERT_TRUE(engine_test::wait_until([&] {
                 // Either worker may get the client, hence the sum. It can be 1 only because the
                 // previous case waited until both counts were back at 0.
                 const auto loads = stack_->active_connection_stats();
                 return loads[0] + loads[1] == 1;
             }));
             stack_->network_changed();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::OwnedFd fd = connect_client(port_);
        c.client(fd.get());
        EXPECT_EQ(read_to_end(fd.get()), "");  // closed without a reply
        EXPECT_TRUE(engine_test::wait_until([&] {
            return stack_->active_connection_stats() == std::vector<std::uint64_t>{0, 0};
        }));
    }
    // None of these clients got as far as a complete, accepted request, so none has a record. An
    // unknown proxy id, by contrast, comes in a valid request and does leave one.
    EXPECT_TRUE(stack_->export_connections().records.empty());
}

TEST_F(EngineProxy, ConnectBytesSentWithTheHeaderReachTheTarget) {
    common::OwnedFd fd = connect_client(port_);
    const std::string target = fmt::format("127.0.0.1:{}", peers_->origin_port);
    // Both requests go out in one send, so the proxy may read the GET along with the CONNECT
    // header and must pass on those extra bytes. "Connection: close" makes the origin hang up
    // after its reply, which is what ends read_to_end.
    send_text(fd.get(), fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n"
                                    "GET /hello HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n",
                                    target));
    const std::string reply = read_to_end(fd.get());
    // The origin's status line must follow the proxy's blank line directly, with nothing in
    // between; the origin's minor HTTP version is left open.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.")) << reply;
    EXPECT_TRUE(reply.ends_with("hello /hello")) << reply;
}

// A Trojan upstream without a TLS server name fails while its chain is built: nothing
// reaches the server.
TEST(EngineChain, TrojanWithoutServerNameNeverConnects) {
    // Non-blocking, so that the accept at the end returns at once when nobody has connected.
    common::OwnedFd server(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes handshakes for a listening socket by itself, so any connection attempt
    // would wait in the backlog and be found at the end.
    ASSERT_EQ(::listen(server.get(), 16), 0);
    const auto server_addr = runtime::local_addr(server.get());
    ASSERT_TRUE(server_addr);

    ScopedEnv dns{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    Config config;
    config.routing.kind = RoutingMode::Trojan{"127.0.0.1", server_addr->port, "password", "", false};
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto stack = vpn_start(std::move(config));
    // The engine itself starts normally; the error appears only when a connection needs the
    // upstream.
    ASSERT_TRUE(stack) << stack.error().message;

    const auto result = engine_test::curl_through_proxy(stack->http_proxy_addr->port, "http://192.0.2.1/");
    EXPECT_NE(result.exit_code, 0);
    std::optional<ExportedConnection> record;
    // Curl can exit before the record is closed, so the closed state is waited for and the record
    // copied out for the checks below.
    ASSERT_TRUE(engine_test::wait_until([&] {
        record = engine_test::find_record(stack->export_connections(), [](const ExportedConnection& r) {
            return r.lifecycle == connection_table::kLifecycleClosed;
        });
        return record.has_value();
    }));
    EXPECT_EQ(record->phase, connection_table::kPhaseFailed);
    EXPECT_EQ(record->error_source, connection_table::kErrorSourceLocal);
    EXPECT_EQ(record->error_code, 12u);
    EXPECT_EQ(stack->export_connections().text(record->error_message), "tls server name must not be empty");
    EXPECT_LT(::accept(server.get(), nullptr, nullptr), 0);
    // EAGAIN means that the backlog is empty. Any other error would say nothing about whether the
    // engine had connected.
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace vpn_stack
