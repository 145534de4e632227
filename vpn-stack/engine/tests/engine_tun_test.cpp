// The engine's TUN side end to end. A client namespace holds a TUN device opened by the
// helper's own device code and handed to `vpn_start`; the engine runs in the uplink rig's
// engine namespace and reaches the peers (origin, dnsmasq, ss-server, trojan) in its server
// namespace over veth. The client resolves names through the fake DNS at 198.18.0.2 (its own
// resolv.conf in a private mount namespace, so the query itself crosses the device) and
// connects with the kernel's TCP: each flow is routed by the stored rules like a local-proxy
// connection and leaves a record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/tun_device.hpp"
#include "routing_test_store.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace vpn_stack {
namespace {

using connection_table::ExportedConnection;
using engine_test::EnginePeers;
using engine_test::ScopedEnv;
using helper_service::platform::ChangeJournal;
using helper_service::platform::TunDevice;
using testing_support::CommandResult;
using testing_support::NetNamespace;
using testing_support::UplinkRig;
using vpn_config::RuleType;

constexpr std::int64_t kDirectProxyId = 1;
constexpr const char* kServerHost = UplinkRig::kTarget;
const runtime::SocketAddr kTunDns = runtime::SocketAddr::v4({198, 18, 0, 2}, 53);
// The fake-DNS TCP server on the engine's side of the uplink, for the release test's rebind.
const runtime::SocketAddr kFakeDnsTcp = runtime::SocketAddr::v4({192, 0, 2, 1}, 5353);

std::optional<std::string> unavailable() {
    if (auto why = testing_support::netns_unavailable_reason()) return why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    for (const char* program : {"curl", "dig", "dnsmasq", "ss-server", "obfs-server", "trojan"}) {
        if (!testing_support::have_program(program)) return fmt::format("{} is not installed", program);
    }
    return std::nullopt;
}

// Runs `body` on a thread of its own inside `netns`; the engine's threads inherit it.
template <class Body>
void in_namespace(const NetNamespace& netns, Body body) {
    std::thread([&] {
        auto entered = netns.enter();
        ASSERT_TRUE(entered) << entered.error().message;
        body();
    }).join();
}

// The namespaces, the peers and the rules, shared by the suite.
struct TunWorld {
    TunWorld(UplinkRig uplink, NetNamespace client) : uplink(std::move(uplink)), client(std::move(client)) {}

    UplinkRig uplink;
    NetNamespace client;
    std::unique_ptr<EnginePeers> peers;
    testing::TestStore store;
    testing_support::TempDir scratch;
    std::filesystem::path resolv_conf;
    std::map<std::string, std::int64_t> proxies;
};

class EngineTun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (unavailable()) return;
        auto uplink = UplinkRig::create();
        ASSERT_TRUE(uplink) << uplink.error().message;
        auto client = NetNamespace::create("client");
        ASSERT_TRUE(client) << client.error().message;
        world_ = new TunWorld(std::move(*uplink), std::move(*client));
        world_->peers = std::make_unique<EnginePeers>(engine_test::PeerPlace{&world_->uplink.server, kServerHost});
        world_->resolv_conf = world_->scratch.path() / "resolv.conf";
        std::ofstream(world_->resolv_conf) << "nameserver 198.18.0.2\noptions timeout:5 attempts:2\n";
        write_rules();
    }

    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    // Suffix "ss.test" and "sni-route.test" through ss-server, suffix "via-trojan.test"
    // through trojan, everything else Final, which is Direct.
    static void write_rules() {
        auto manager = vpn_config::ConfigManager::open(world_->store.dir());
        ASSERT_TRUE(manager) << manager.error().message;
        auto ss = manager->add_ss_url("ss", world_->peers->ss_link());
        auto trojan = manager->add_trojan_url("trojan", world_->peers->trojan_link());
        ASSERT_TRUE(ss && trojan);
        world_->proxies = {{"ss", *ss}, {"trojan", *trojan}, {"direct", kDirectProxyId}};
        const std::pair<const char*, std::int64_t> sets[] = {
            {"ss.test", *ss}, {"sni-route.test", *ss}, {"via-trojan.test", *trojan}};
        for (const auto& [suffix, proxy] : sets) {
            auto set = manager->add_ruleset(fmt::format("Set {}", suffix));
            ASSERT_TRUE(set);
            ASSERT_TRUE(manager->add_custom_rule(*set, RuleType::DomainSuffix, suffix));
            ASSERT_TRUE(manager->set_selection(*set, proxy));
        }
        ASSERT_TRUE(manager->set_selection(world_->store.ruleset_id("Final"), kDirectProxyId));
    }

    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(world_ && world_->peers);
        dns_.emplace("VPN_STACK_DNS_SERVERS", fmt::format("{}:{}", kServerHost, world_->peers->dns_port));
        ca_.emplace("SSL_CERT_FILE", world_->peers->ca_file.string());
        baseline_threads_ = engine_test::threads_beside_the_program();
        start_engine();
    }

    void TearDown() override {
        stack_.reset();
        close_device();
    }

    // The device removes its routes as it goes: inside its own namespace.
    void close_device() {
        if (device_) in_namespace(world_->client, [&] { device_.reset(); });
    }

    // A fresh device in the client namespace and an engine on it.
    void start_engine() {
        in_namespace(world_->client, [&] {
            auto device = TunDevice::open(std::make_shared<ChangeJournal>(world_->scratch.path() / "journal.json"));
            ASSERT_TRUE(device) << device.error().message;
            // The helper's split routes: everything the client sends enters the device.
            ASSERT_TRUE((*device)->setup_routes()) << "split routes";
            device_ = std::move(*device);
        });
        ASSERT_TRUE(device_);
        auto io = device_->stack_config();
        ASSERT_TRUE(io) << io.error().message;
        Config config;
        config.config_dir = world_->store.dir().string();
        config.http_proxy_enabled = false;
        config.tun = std::move(io->tun);
        config.tun_enabled = true;
        config.fake_dns = FakeDnsSettings{std::nullopt, kFakeDnsTcp, kTunDns};
        in_namespace(world_->uplink.engine, [&] {
            auto stack = vpn_start(std::move(config));
            ASSERT_TRUE(stack) << stack.error().message;
            stack_.emplace(std::move(*stack));
        });
    }

    // A command in the client namespace, with the resolv.conf that points at the fake DNS.
    static CommandResult client_run(std::vector<std::string> argv) {
        std::vector<std::string> full{"ip", "netns", "exec", world_->client.name(), "sh", "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                      world_->resolv_conf.string()};
        full.insert(full.end(), argv.begin(), argv.end());
        auto result = testing_support::run_command(full);
        EXPECT_TRUE(result) << result.error().message;
        return result ? *result : CommandResult{};
    }

    static std::vector<std::string> curl(const std::string& url, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"curl", "-4", "-sS", "--max-time", "20"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return argv;
    }

    std::string origin(const std::string& host, const std::string& path = "/hello") const {
        return fmt::format("http://{}:{}{}", host, world_->peers->origin_port, path);
    }

    // The one closed record published since the last call.
    std::optional<ExportedConnection> next_closed_record() { return closed_records_.next(*stack_); }

    static TunWorld* world_;
    std::optional<ScopedEnv> dns_;
    std::optional<ScopedEnv> ca_;
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "2"};
    std::vector<std::string> baseline_threads_;
    std::unique_ptr<TunDevice> device_;
    std::optional<VpnStack> stack_;
    engine_test::ClosedRecords closed_records_;
};

TunWorld* EngineTun::world_ = nullptr;

bool is_fake_address(const std::string& text) {
    return text.starts_with("198.18.") || text.starts_with("198.19.");
}

TEST_F(EngineTun, NamesResolveToFakeAddressesOverUdpAndTcp) {
    // Over UDP the "tun-udp" thread answers; over TCP the query is a flow of the device that a
    // worker answers. Both give the same fake address, every time.
    std::string first;
    for (const char* transport : {"+notcp", "+tcp", "+notcp", "+tcp"}) {
        SCOPED_TRACE(transport);
        const auto dig = client_run({"dig", transport, "+short", "+time=5", "+tries=1", "@198.18.0.2", "www.ss.test", "A"});
        ASSERT_EQ(dig.exit_code, 0) << dig.output;
        EXPECT_TRUE(is_fake_address(dig.output)) << dig.output;
        if (first.empty()) first = dig.output;
        EXPECT_EQ(dig.output, first);
    }
    EXPECT_TRUE(stack_->export_connections().records.empty());  // DNS flows leave no record
}

TEST_F(EngineTun, FlowsFollowTheRulesAndLeaveRecords) {
    struct Case {
        std::string host;
        std::string proxy;
        std::uint8_t protocol;
        bool rule_matched;
    };
    const Case cases[] = {
        {"direct.test", "direct", 0, false},
        {"www.ss.test", "ss", 2, true},
        {"via-trojan.test", "trojan", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto result = client_run(curl(origin(c.host)));
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output, "hello /hello");

        const auto record = next_closed_record();
        ASSERT_TRUE(record);
        const auto exported = stack_->export_connections();
        EXPECT_EQ(exported.text(record->target_domain), c.host);
        EXPECT_EQ(record->proxy_id, world_->proxies.at(c.proxy));
        EXPECT_EQ(record->endpoint_protocol, c.protocol);
        EXPECT_EQ(record->rule_id != 0, c.rule_matched);
        EXPECT_EQ(record->phase, connection_table::kPhaseEnded);
        EXPECT_EQ(record->error_code, 0u);
        EXPECT_EQ(record->target_port, world_->peers->origin_port);
        EXPECT_EQ(record->source.to_string().substr(0, 11), "198.18.0.1:");
        EXPECT_GT(record->tx_bytes, 0u);
        EXPECT_GT(record->rx_bytes, 0u);
        EXPECT_NE(record->connected_at_ms, 0u);
    }
}

TEST_F(EngineTun, BulkTransfersCrossTheDeviceIntactBothWays) {
    // The device runs in offload mode: the download leaves the engine in super-packets of joined
    // segments, the upload reaches it in the kernel's super-packets. Both arrive byte for byte.
    constexpr std::size_t kSize = 8 << 20;
    const auto downloaded = world_->scratch.path() / "downloaded";
    const auto download = client_run(curl(origin("direct.test", fmt::format("/big/{}", kSize)),
                                          {"--max-time", "120", "-o", downloaded.string()}));
    ASSERT_EQ(download.exit_code, 0) << download.output;
    std::ifstream got_file(downloaded, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(got_file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(got[i], "0123456789abcdef"[i % 16]) << "at byte " << i;
    }

    const auto upload_file = world_->scratch.path() / "upload";
    {
        std::mt19937 random(18);
        std::string body(kSize, '\0');
        for (auto& c : body) c = static_cast<char>(random());
        std::ofstream(upload_file, std::ios::binary) << body;
    }
    const auto sum = testing_support::run_command({"sha256sum", upload_file.string()});
    ASSERT_TRUE(sum && sum->exit_code == 0);
    const auto upload = client_run(curl(origin("direct.test", "/upload"),
                                        {"--max-time", "120", "-H", "Content-Type: application/octet-stream",
                                         "--data-binary", "@" + upload_file.string()}));
    ASSERT_EQ(upload.exit_code, 0) << upload.output;
    EXPECT_EQ(upload.output, fmt::format("{} {}", kSize, sum->output.substr(0, 64)));
}

TEST_F(EngineTun, AnAddressTargetIsRoutedByItsTlsServerName) {
    // The trojan server answers TLS with its fallback origin when no trojan request follows, so
    // it serves as a TLS origin here; the client dials its address, naming sni-route.test.
    const std::uint16_t port = world_->peers->trojan_port;
    const auto result = client_run(curl(fmt::format("https://sni-route.test:{}/hello", port),
                                        {"-k", "--resolve", fmt::format("sni-route.test:{}:{}", port, kServerHost)}));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "hello /hello");
    const auto record = next_closed_record();
    ASSERT_TRUE(record);
    const auto exported = stack_->export_connections();
    EXPECT_EQ(exported.text(record->sniffed_target_domain), "sni-route.test");
    EXPECT_EQ(exported.text(record->target_domain), "");
    EXPECT_EQ(record->proxy_id, world_->proxies.at("ss"));
    EXPECT_NE(record->rule_id, 0);
    // No phase is asserted: curl may close with TLS records still unread, which resets the flow.
}

TEST_F(EngineTun, RefusedTargetsAreResetWithoutARecord) {
    // A fake address nobody was given, and an address of the TUN network itself.
    for (const std::string host : {"198.19.200.200", "198.18.0.7"}) {
        SCOPED_TRACE(host);
        const auto result = client_run(curl(origin(host)));
        EXPECT_EQ(result.exit_code, 7) << result.output;  // refused: the connect saw the reset
    }
    EXPECT_TRUE(stack_->export_connections().records.empty());
}

TEST_F(EngineTun, AFailedUpstreamResetsTheClientAndClosesItsRecordAsFailed) {
    // Nothing listens on port 9 of the server: the direct connect is refused.
    const auto result = client_run(curl(fmt::format("http://direct.test:9/")));
    EXPECT_NE(result.exit_code, 0) << result.output;
    const auto record = next_closed_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(stack_->export_connections().text(record->target_domain), "direct.test");
    EXPECT_EQ(record->phase, connection_table::kPhaseFailed);
    EXPECT_NE(record->error_code, 0u);
    EXPECT_NE(record->error_source, connection_table::kErrorSourceNone);
    EXPECT_EQ(record->connected_at_ms, 0u);
}

TEST_F(EngineTun, NetworkChangeEndsRunningFlows) {
    testing_support::TempDir out;
    std::vector<std::string> argv{"ip", "netns", "exec", world_->client.name(), "sh", "-c",
                                  "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", world_->resolv_conf.string()};
    for (auto& arg : curl(origin("direct.test", "/slow"), {"-o", (out.path() / "slow").string()})) {
        argv.push_back(arg);
    }
    auto download = testing_support::ChildProcess::start(argv);
    ASSERT_TRUE(download) << download.error().message;
    const auto running = engine_test::wait_for_receiving_record(*stack_);
    ASSERT_TRUE(running);

    stack_->network_changed();
    const auto record = next_closed_record();
    ASSERT_NO_FATAL_FAILURE(engine_test::expect_ended_by_network_change(*stack_, record, *running));
    // The client's side was reset, so curl ends.
    EXPECT_TRUE(download->wait_exit(std::chrono::seconds(20)));

    // A flow after the change runs normally.
    const auto after = client_run(curl(origin("direct.test")));
    EXPECT_EQ(after.output, "hello /hello");
    const auto next = next_closed_record();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->phase, connection_table::kPhaseEnded);
}

TEST_F(EngineTun, ReleaseEndsTheTunSideAndFreesTheDeviceAndPorts) {
    const auto names = engine_test::thread_names();
    for (const char* name : {"tun-reader", "tun-udp", "vpn-worker-0", "vpn-worker-1", "fake-dns-tcp",
                             "fake-dns-tcp-ac", "vpn-connection-"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    const std::string device_name = device_->name();
    const auto before = client_run(curl(origin("direct.test")));
    EXPECT_EQ(before.output, "hello /hello");

    stack_.reset();
    EXPECT_EQ(engine_test::threads_beside_the_program(), baseline_threads_)
        << fmt::format("{}", fmt::join(engine_test::thread_names(), ", "));
    close_device();
    // The engine held the last references to the device: the interface is gone.
    auto link = testing_support::run_command({"ip", "link", "show", device_name}, world_->client.name());
    ASSERT_TRUE(link);
    EXPECT_NE(link->exit_code, 0) << link->output;

    // A new engine starts at once on a new device and binds the same fake-DNS port.
    start_engine();
    ASSERT_TRUE(stack_);
    EXPECT_EQ(stack_->fake_dns_tcp_addr, kFakeDnsTcp);
    const auto after = client_run(curl(origin("direct.test")));
    EXPECT_EQ(after.output, "hello /hello");
}

class NullWriter final : public TunPacketWriter {
public:
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>>) override { return 0; }
};

// A device reader that reads nothing until it is stopped.
class IdleReader final : public TunReadLoop {
public:
    common::IoResult<void> run(const std::function<TunReadControl(zbytes::Bytes)>&) override {
        std::unique_lock lock(mutex_);
        stopped_cv_.wait(lock, [&] { return stopped_; });
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        stopped_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
};

TEST(EngineTunSettings, ReaderThreadsAreNamedAndEndOnRelease) {
    ScopedEnv dns{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    ScopedEnv workers{"VPN_STACK_WORKER_THREADS", "2"};
    const auto before = engine_test::threads_beside_the_program();
    {
        Config config;
        config.routing.kind = RoutingMode::Direct{};
        config.http_proxy_enabled = false;
        TunSettings tun;
        tun.writer = std::make_shared<NullWriter>();
        for (int i = 0; i < 3; ++i) tun.readers.push_back(std::make_unique<IdleReader>());
        config.tun = std::move(tun);
        config.tun_enabled = true;
        auto stack = vpn_start(std::move(config));
        ASSERT_TRUE(stack) << stack.error().message;
        const auto names = engine_test::thread_names();
        for (const char* name : {"tun-reader-0", "tun-reader-1", "tun-reader-2", "tun-udp"}) {
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        }
        EXPECT_EQ(std::count(names.begin(), names.end(), "tun-reader"), 0);
        // No fake-DNS server is asked for: the TUN side's fake DNS answers through the device only.
        EXPECT_EQ(std::count(names.begin(), names.end(), "fake-dns-udp"), 0);
    }
    // Released: every reader was stopped and joined.
    EXPECT_EQ(engine_test::threads_beside_the_program(), before);
}

// Devices the engine can't use are refused before anything starts.
TEST(EngineTunSettings, AnUnusableDeviceIsRefused) {
    ScopedEnv dns{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    struct Case {
        std::string name;
        std::function<TunSettings()> tun;
        std::string error;
    };
    const Case cases[] = {
        {"no writer", [] { return TunSettings{}; }, "the TUN device has no packet writer"},
        {"no packet source",
         [] {
             TunSettings tun;
             tun.writer = std::make_shared<NullWriter>();
             return tun;
         },
         "the TUN device has no packet reader and no packet channel"},
        {"an empty reader",
         [] {
             TunSettings tun;
             tun.writer = std::make_shared<NullWriter>();
             tun.readers.push_back(nullptr);
             return tun;
         },
         "the TUN device has an empty packet reader"},
        {"an empty worker writer",
         [] {
             TunSettings tun;
             tun.writer = std::make_shared<NullWriter>();
             tun.worker_writers.push_back(nullptr);
             tun.packet_channel.emplace(runtime::unbounded<zbytes::Bytes>().second);
             return tun;
         },
         "the TUN device has an empty worker packet writer"},
    };
    const auto before = engine_test::threads_beside_the_program();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.routing.kind = RoutingMode::Direct{};
        config.http_proxy_enabled = false;
        config.tun = c.tun();
        config.tun_enabled = true;
        auto stack = vpn_start(std::move(config));
        ASSERT_FALSE(stack);
        EXPECT_EQ(stack.error().message, c.error);
    }
    EXPECT_EQ(engine_test::threads_beside_the_program(), before);
}

}  // namespace
}  // namespace vpn_stack
