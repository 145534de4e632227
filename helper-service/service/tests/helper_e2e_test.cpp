// The helper daemon end to end, as the application drives it: started inside a network
// namespace with /run and /etc of its own (a private bind and an overlay, so the journal,
// resolv.conf and everything else it changes stay in the test's scratch directory), its
// desktop proxy settings in a GSettings keyfile store, and driven over its socket with JSON
// by this test process, which is the allowed client. Real peers answer: an HTTP origin,
// dnsmasq, ss-server and a trojan server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/diagnostics/diagnostics.hpp"
#include "desktop_helper_ipc/json.hpp"
#include "engine_test_peers.hpp"
#include "desktop_helper_ipc/frame.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace helper_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;
using testing_support::ChildProcess;
using testing_support::NetNamespace;
using vpn_stack::engine_test::EnginePeers;

constexpr std::uint16_t kLocalProxyPort = 1289;
constexpr std::int64_t kDirectProxyId = 1;
constexpr const char* kNoUpstream =
    "Failed to configure TUN routes: no upstream interface (the machine has no usable IPv4 default route)";
constexpr const char* kEngineWithoutTun = "the TUN side is not available in this engine";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether 127.0.0.1:port can be bound in the calling thread's namespace now.
bool port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::string read_exactly(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
}

std::string read_header(int fd) {
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
}

class HelperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root (CI runs as root)";
        if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
        for (const char* program : {"gsettings", "nsenter", "curl", "dig", "dnsmasq", "ss-server", "obfs-server",
                                    "trojan", "python3", "openssl"}) {
            if (!testing_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        for (const auto& dir : {config_, run_, etc_upper_, etc_work_, proxy_settings_, log_}) fs::create_directories(dir);
        ::chmod(config_.c_str(), 0700);
    }

    void TearDown() override {
        disconnect();
        if (helper_) helper_->stop();
    }

    // The user's store: the three proxies of the peers, a rule set per proxy, Final direct.
    void write_store(const EnginePeers& peers, const std::string& ss_suffix, const std::string& trojan_domain) {
        auto store = vpn_config::ConfigManager::open(config_);
        ASSERT_TRUE(store) << store.error().message;
        auto ss = store->add_ss_url("ss", peers.ss_link());
        auto trojan = store->add_trojan_url("trojan", peers.trojan_link());
        // The same server on a port where nothing listens: its latency test fails.
        std::string dead_link = peers.ss_link();
        dead_link.replace(dead_link.rfind(':'), std::string::npos, ":9#dead");
        auto dead = store->add_ss_url("dead", dead_link);
        ASSERT_TRUE(ss && trojan && dead) << (ss ? "" : ss.error().message) << (trojan ? "" : trojan.error().message)
                                          << (dead ? "" : dead.error().message);
        ids_ = {{"ss", *ss}, {"trojan", *trojan}, {"dead", *dead}};
        auto ss_set = store->add_ruleset("SsSet");
        auto trojan_set = store->add_ruleset("TrojanSet");
        ASSERT_TRUE(ss_set && trojan_set);
        ASSERT_TRUE(store->add_custom_rule(*ss_set, vpn_config::RuleType::DomainSuffix, ss_suffix));
        ASSERT_TRUE(store->add_custom_rule(*trojan_set, vpn_config::RuleType::Domain, trojan_domain));
        ASSERT_TRUE(store->set_selection(*ss_set, *ss));
        ASSERT_TRUE(store->set_selection(*trojan_set, *trojan));
        auto rulesets = store->list_rulesets();
        ASSERT_TRUE(rulesets);
        auto final_set = std::find_if(rulesets->begin(), rulesets->end(), [](const auto& r) { return r.name == "Final"; });
        ASSERT_NE(final_set, rulesets->end());
        ASSERT_TRUE(store->set_selection(final_set->id, kDirectProxyId));
        ASSERT_TRUE(store->set_no_proxy_entries({"localhost", "*.lan"}));
    }

    // The helper in `netns`, /run bound to scratch and /etc under an overlay whose writes land
    // in scratch: the machine's own files never change.
    void start_helper(const NetNamespace& netns, std::map<std::string, std::string> env) {
        const std::string setup = fmt::format(
            "mount --bind {} /run && mount -t overlay overlay -o lowerdir=/etc,upperdir={},workdir={} /etc && "
            "exec \"$0\"",
            run_.string(), etc_upper_.string(), etc_work_.string());
        env.insert({{"TARVO_HELPER_SOCKET", socket_.string()},
                    {"TARVO_HELPER_CLIENT", fs::read_symlink("/proc/self/exe").string()},
                    {"TARVO_HELPER_GROUP", "4242"},
                    {"TARVO_HELPER_LOG_DIR", log_.string()},
                    {"TARVO_HELPER_PROXY_SETTINGS", proxy_settings_.string()},
                    {"VPN_STACK_WORKER_THREADS", "2"}});
        testing_support::ProcessOptions options{netns.name(), output_.string(), std::move(env)};
        auto started = ChildProcess::start({"sh", "-c", setup, HELPER_PROGRAM}, options);
        ASSERT_TRUE(started) << started.error().what();
        helper_.emplace(std::move(*started));
        ASSERT_TRUE(eventually([&] { return connect_client(); })) << helper_output();
    }

    bool connect_client() {
        if (!fs::exists(socket_)) return false;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        client_ = fd;
        return true;
    }

    // One request over the socket; a transport failure comes back as a failed reply naming it.
    HelperResponse ask(const std::string& request) {
        nlohmann::json envelope = {{"id", next_id_}, {"method", "request"}, {"config_dir", config_.string()},
                                   {"json", request}};
        const int id = next_id_++;
        if (!desktop_helper_ipc::write_frame(client_, envelope.dump())) return HelperResponse::failure("transport: write failed");
        auto frame = desktop_helper_ipc::read_frame(client_);
        if (!frame) return HelperResponse::failure("transport: " + frame.error().text());
        auto reply = nlohmann::json::parse(*frame);
        EXPECT_EQ(reply.at("id"), id);
        auto decoded = desktop_helper_ipc::read_response(reply.at("json").get<std::string>());
        if (!decoded) return HelperResponse::failure("undecodable reply: " + decoded.error().message);
        return *decoded;
    }

    HelperResponse command(const std::string& name) { return ask(fmt::format(R"({{"command":"{}"}})", name)); }

    void disconnect() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

    // The client leaves: the helper undoes everything and exits 0.
    void expect_clean_exit() {
        disconnect();
        ASSERT_TRUE(helper_);
        auto status = helper_->wait_exit(60s);
        ASSERT_TRUE(status) << "the helper kept running\n" << helper_output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << helper_output();
        EXPECT_FALSE(fs::exists(run_ / "fenwa.lumoth.Tarvo" / "system-changes.json"))
            << "changes left in the journal:\n"
            << testing_support::read_file(run_ / "fenwa.lumoth.Tarvo" / "system-changes.json").value_or("");
    }

    std::string gsetting(const std::string& schema, const std::string& key) {
        auto result = testing_support::run_command(
            {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + proxy_settings_.string(),
             "XDG_CONFIG_HOME=" + proxy_settings_.string(), "GSETTINGS_BACKEND=keyfile", "gsettings", "get", schema,
             key});
        return result ? result->output : result.error().message;
    }

    // A command in the helper's network and mount namespaces (its resolv.conf, its routes).
    testing_support::CommandResult in_helper(const std::vector<std::string>& argv) {
        std::vector<std::string> full{"nsenter", "-t", std::to_string(helper_->pid()), "-n", "-m"};
        full.insert(full.end(), argv.begin(), argv.end());
        auto result = testing_support::run_command(full);
        return result ? *result : testing_support::CommandResult{-1, result.error().message};
    }

    std::string helper_output() { return testing_support::read_file(output_).value_or(""); }

    testing_support::TempDir scratch_;
    fs::path config_ = scratch_.path() / "config";
    fs::path run_ = scratch_.path() / "run";
    fs::path etc_upper_ = scratch_.path() / "etc-upper";
    fs::path etc_work_ = scratch_.path() / "etc-work";
    fs::path proxy_settings_ = scratch_.path() / "desktop";
    fs::path log_ = scratch_.path() / "log";
    fs::path socket_ = scratch_.path() / "helper.sock";
    fs::path output_ = scratch_.path() / "helper.out";
    std::optional<ChildProcess> helper_;
    int client_ = -1;
    int next_id_ = 1;
    std::map<std::string, std::int64_t> ids_;
};

const HelperStatus kIdle{false, false, false, std::nullopt};
const HelperStatus kLocalProxy{false, true, true, std::nullopt};

TEST_F(HelperEndToEnd, SystemProxyServesTheLocalProxyAndTheEnginesDiagnostics) {
    auto netns = NetNamespace::create("helper");
    ASSERT_TRUE(netns) << netns.error().what();
    // Peers, sockets and commands of this thread live in the helper's namespace.
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    EnginePeers peers;
    ASSERT_FALSE(HasFatalFailure());
    write_store(peers, "ss.test", "trojan.route.test");
    ASSERT_FALSE(HasFatalFailure());
    const std::string hello = fmt::format("http://127.0.0.1:{}/hello", peers.origin_port);
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", fmt::format("127.0.0.1:{}", peers.dns_port)},
                          {"VPN_STACK_URL_TEST_URL", hello},
                          {"SSL_CERT_FILE", peers.ca_file.string()}});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(command("status").status, kIdle);
    auto on = ask(R"({"command":"set_system_proxy","enabled":true})");
    ASSERT_TRUE(on.ok) << on.message << helper_output();
    EXPECT_EQ(on.message, "System proxy set to 127.0.0.1:1289");
    EXPECT_EQ(on.status, kLocalProxy);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'\n");
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        EXPECT_EQ(gsetting(schema, "host"), "'127.0.0.1'\n") << schema;
        EXPECT_EQ(gsetting(schema, "port"), "1289\n") << schema;
    }
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '*.lan']\n");

    auto curl = vpn_stack::engine_test::curl_through_proxy(kLocalProxyPort, hello);
    EXPECT_EQ(curl.output, "hello /hello") << helper_output();

    // A tunnel held open while the counters are read: its bytes are the active traffic.
    std::uint16_t sink_port = 0;
    const int sink = testing_support::listen_on_loopback(sink_port);
    const int tunnel = testing_support::connect_to_loopback(kLocalProxyPort);
    ASSERT_GE(sink, 0);
    ASSERT_GE(tunnel, 0);
    ASSERT_TRUE(send_all(tunnel, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", sink_port)));
    EXPECT_TRUE(read_header(tunnel).starts_with("HTTP/1.1 200"));
    const int far = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    const std::string up(3000, 'u');
    const std::string down(5000, 'd');
    ASSERT_TRUE(send_all(tunnel, up));
    EXPECT_EQ(read_exactly(far, up.size()), up);
    ASSERT_TRUE(send_all(far, down));
    EXPECT_EQ(read_exactly(tunnel, down.size()), down);

    // The engine counts a chunk just after writing it: the last one may be a moment behind.
    desktop::TrafficCounters counters;
    eventually([&] {
        auto traffic = command("traffic_stats");
        EXPECT_TRUE(traffic.ok && traffic.traffic_stats) << traffic.message;
        if (traffic.traffic_stats) counters = desktop::decode_traffic_stats(*traffic.traffic_stats);
        return counters.tx_bytes >= up.size() && counters.rx_bytes >= down.size();
    });
    EXPECT_GE(counters.active_connections, 1u);
    EXPECT_GE(counters.tx_bytes, up.size());
    EXPECT_GE(counters.rx_bytes, down.size());

    auto connections = command("connections");
    ASSERT_TRUE(connections.ok && connections.connections) << connections.message;
    const auto rows = desktop::decode_connections(*connections.connections, {}, desktop::wall_clock_ms());
    auto row_to = [&](std::uint16_t port) {
        return std::find_if(rows.begin(), rows.end(), [&](const desktop::ConnectionRow& row) {
            return row.target_socket && row.target_socket->ends_with(fmt::format(":{}", port));
        });
    };
    ASSERT_NE(row_to(sink_port), rows.end()) << rows.size() << " rows";
    EXPECT_EQ(row_to(sink_port)->tx_bytes, up.size());
    EXPECT_EQ(row_to(sink_port)->rx_bytes, down.size());
    ASSERT_NE(row_to(peers.origin_port), rows.end());
    EXPECT_GT(row_to(peers.origin_port)->rx_bytes, 0u);
    ::close(tunnel);
    ::close(far);
    ::close(sink);

    // Fake DNS belongs to the TUN engine, which does not run.
    EXPECT_EQ(command("fake_dns_count").fake_dns_count, 0u);
    auto fake = command("fake_dns");
    ASSERT_TRUE(fake.ok && fake.fake_dns) << fake.message;
    EXPECT_EQ(fake.fake_dns_count, 0u);
    EXPECT_TRUE(desktop::decode_fake_dns(*fake.fake_dns).empty());
    auto dns = command("dns_servers");
    ASSERT_TRUE(dns.ok && dns.dns_servers) << dns.message;
    EXPECT_NE(std::find_if(dns.dns_servers->begin(), dns.dns_servers->end(),
                           [&](const std::string& s) { return contains(s, std::to_string(peers.dns_port)); }),
              dns.dns_servers->end());
    EXPECT_EQ(command("reload_config").message, "Config reloaded");

    auto latencies = command("test_proxy_latencies");
    ASSERT_TRUE(latencies.ok && latencies.proxy_latencies) << latencies.message;
    std::map<std::int64_t, desktop::LatencyRow> by_id;
    for (const auto& row : desktop::decode_url_tests(*latencies.proxy_latencies)) by_id[row.proxy_id] = row;
    for (const char* name : {"ss", "trojan"}) {
        ASSERT_TRUE(by_id.contains(ids_[name])) << name;
        EXPECT_TRUE(by_id[ids_[name]].has_latency) << name << ": " << by_id[ids_[name]].error.value_or("");
    }
    ASSERT_TRUE(by_id.contains(ids_["dead"]));
    EXPECT_FALSE(by_id[ids_["dead"]].has_latency);
    EXPECT_TRUE(by_id[ids_["dead"]].error);

    // Off frees the port and clears the settings; on again starts a new engine on it.
    auto off = ask(R"({"command":"set_system_proxy","enabled":false})");
    EXPECT_TRUE(off.ok) << off.message;
    EXPECT_EQ(off.message, "System proxy cleared");
    EXPECT_EQ(off.status, kIdle);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_TRUE(port_is_free(kLocalProxyPort));
    auto again = ask(R"({"command":"set_system_proxy","enabled":true})");
    EXPECT_EQ(again.message, "System proxy set to 127.0.0.1:1289");
    EXPECT_EQ(vpn_stack::engine_test::curl_through_proxy(kLocalProxyPort, hello).output, "hello /hello");

    expect_clean_exit();
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_TRUE(port_is_free(kLocalProxyPort));
}

TEST_F(HelperEndToEnd, ForeignListenerOnTheLocalProxyPortAndNoUpstreamChangeNothing) {
    auto netns = NetNamespace::create("helper");
    ASSERT_TRUE(netns) << netns.error().what();
    auto inside = netns->enter();
    ASSERT_TRUE(inside) << inside.error().what();
    {
        auto store = vpn_config::ConfigManager::open(config_);
        ASSERT_TRUE(store) << store.error().message;
    }
    const std::string settings_before = gsetting("org.gnome.system.proxy", "mode");
    const std::string resolv_before = testing_support::read_file("/etc/resolv.conf").value_or("");
    start_helper(*netns, {{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"}});
    ASSERT_FALSE(HasFatalFailure());

    {
        // Another program holds the port.
        int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLocalProxyPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(foreign, 1), 0);
        auto refused = ask(R"({"command":"set_system_proxy","enabled":true})");
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.message.starts_with("local proxy port 1289 is unavailable: ")) << refused.message;
        EXPECT_TRUE(contains(refused.message, "Address already in use")) << refused.message;
        EXPECT_FALSE(refused.status);
        ::close(foreign);
    }
    EXPECT_EQ(command("status").status, kIdle);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), settings_before);

    // Only the loopback here: no upstream, so TUN mode installs nothing at all.
    auto tun = command("start_tun");
    EXPECT_FALSE(tun.ok);
    EXPECT_EQ(tun.message, kNoUpstream);
    EXPECT_EQ(command("status").status, kIdle);
    auto links = netns->run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    EXPECT_EQ(std::count(links->begin(), links->end(), '\n'), 1) << *links;
    EXPECT_EQ(in_helper({"cat", "/etc/resolv.conf"}).output, resolv_before);
    EXPECT_EQ(command("stop_tun").message, "TUN routes are not installed");

    expect_clean_exit();
}

// TUN mode in the engine namespace of an uplink rig: the peers answer in the server
// namespace, reached through up-a (the preferred default route) or up-b.
TEST_F(HelperEndToEnd, TunModeInstallsRoutesAndDnsAndRoutesNamesByTheStoreRules) {
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();
    const std::string server = testing_support::UplinkRig::kTarget;
    std::optional<EnginePeers> peers;
    peers.emplace(vpn_stack::engine_test::PeerPlace{&rig->server, server});
    ASSERT_FALSE(HasFatalFailure());
    write_store(*peers, "ss.test", "via-trojan.test");
    ASSERT_FALSE(HasFatalFailure());
    start_helper(rig->engine, {{"VPN_STACK_DNS_SERVERS", fmt::format("{}:{}", server, peers->dns_port)},
                               {"VPN_STACK_URL_TEST_URL", fmt::format("http://{}:{}/hello", server, peers->origin_port)},
                               {"SSL_CERT_FILE", peers->ca_file.string()}});
    ASSERT_FALSE(HasFatalFailure());
    const std::string resolv_before = in_helper({"cat", "/etc/resolv.conf"}).output;

    auto started = command("start_tun");
    if (!started.ok && contains(started.message, kEngineWithoutTun)) {
        EXPECT_EQ(command("status").status, kIdle);
        expect_clean_exit();
        GTEST_SKIP() << "the engine refuses the TUN side (" << started.message << "); TUN traffic is not tested";
    }
    ASSERT_TRUE(started.ok) << started.message << "\n" << helper_output();
    ASSERT_TRUE(started.status && started.status->device_name) << started.message;
    const std::string device = *started.status->device_name;
    EXPECT_EQ(started.message, "TUN routes and DNS installed on " + device);
    EXPECT_EQ(started.status, (HelperStatus{true, false, false, device}));
    auto routes = [&] { return rig->engine.run({"ip", "-4", "route", "show"}).value_or(""); };
    EXPECT_TRUE(contains(routes(), "0.0.0.0/1 dev " + device)) << routes();
    EXPECT_TRUE(contains(routes(), "128.0.0.0/1 dev " + device)) << routes();
    EXPECT_TRUE(contains(in_helper({"cat", "/etc/resolv.conf"}).output, "nameserver 198.18.0.2"));
    EXPECT_EQ(command("start_tun").message, "TUN routes are already installed");

    // Names resolve through the tunnel DNS; the store's rules choose direct, ss-server or trojan.
    auto curl = [&](const std::string& name) {
        return in_helper({"curl", "-4", "-sS", "--noproxy", "*", "--max-time", "20",
                          fmt::format("http://{}:{}/hello", name, peers->origin_port)})
            .output;
    };
    for (const char* name : {"direct.test", "ss.test", "via-trojan.test"}) {
        EXPECT_EQ(curl(name), "hello /hello") << name << "\n" << helper_output();
    }
    auto connections = command("connections");
    ASSERT_TRUE(connections.ok && connections.connections);
    std::map<std::string, std::int64_t> exit_of;
    for (const auto& row : desktop::decode_connections(*connections.connections, {}, desktop::wall_clock_ms())) {
        if (row.target_domain) exit_of[*row.target_domain] = row.proxy_id;
    }
    EXPECT_EQ(exit_of["direct.test"], kDirectProxyId);
    EXPECT_EQ(exit_of["ss.test"], ids_["ss"]);
    EXPECT_EQ(exit_of["via-trojan.test"], ids_["trojan"]);
    auto fake = command("fake_dns");
    ASSERT_TRUE(fake.ok && fake.fake_dns);
    std::vector<std::string> domains;
    for (const auto& row : desktop::decode_fake_dns(*fake.fake_dns)) domains.push_back(row.domain);
    for (const char* name : {"direct.test", "ss.test", "via-trojan.test"}) {
        EXPECT_NE(std::find(domains.begin(), domains.end(), name), domains.end()) << name;
    }
    EXPECT_EQ(command("fake_dns_count").fake_dns_count, fake.fake_dns_count);
    // Latency tests go through the TUN engine's own loopback listener.
    auto latencies = command("test_proxy_latencies");
    ASSERT_TRUE(latencies.ok && latencies.proxy_latencies) << latencies.message;
    std::map<std::int64_t, bool> measured;
    for (const auto& row : desktop::decode_url_tests(*latencies.proxy_latencies)) measured[row.proxy_id] = row.has_latency;
    EXPECT_TRUE(measured[ids_["ss"]]);
    EXPECT_TRUE(measured[ids_["trojan"]]);
    EXPECT_FALSE(measured[ids_["dead"]]);

    // The same upstream, then another one: up-a's default route goes away.
    EXPECT_EQ(command("network_changed").message, "Network environment refreshed");
    ASSERT_TRUE(rig->engine.run({"ip", "route", "del", "default", "dev", "up-a"}));
    auto changed = command("network_changed");
    EXPECT_TRUE(changed.ok) << changed.message;
    EXPECT_TRUE(eventually([&] { return contains(helper_output(), "interface=Some(\"up-b\")"); })) << helper_output();
    EXPECT_EQ(curl("direct.test"), "hello /hello");
    EXPECT_TRUE(contains(routes(), "0.0.0.0/1 dev " + device)) << routes();

    auto stopped = command("stop_tun");
    EXPECT_EQ(stopped.message, "TUN routes and DNS restored");
    EXPECT_EQ(stopped.status, kIdle);
    EXPECT_FALSE(contains(routes(), device)) << routes();
    EXPECT_EQ(in_helper({"cat", "/etc/resolv.conf"}).output, resolv_before);
    EXPECT_FALSE(contains(rig->engine.run({"ip", "-o", "link", "show"}).value_or(""), device));

    // Installed again, then the client leaves: nothing of ours stays.
    ASSERT_TRUE(command("start_tun").ok);
    expect_clean_exit();
    EXPECT_FALSE(contains(routes(), "0.0.0.0/1")) << routes();
    EXPECT_FALSE(contains(rig->engine.run({"ip", "-o", "link", "show"}).value_or(""), device));
    // The helper's resolv.conf lived in the overlay: written back with the original bytes.
    if (fs::exists(etc_upper_ / "resolv.conf")) {
        EXPECT_EQ(testing_support::read_file(etc_upper_ / "resolv.conf"), testing_support::read_file("/etc/resolv.conf"));
    }
}

}  // namespace
}  // namespace helper_service
