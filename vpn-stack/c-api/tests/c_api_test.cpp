// The C interface as a host sees it: a host program compiled as C, start failures and their
// events-log lines, the TUN packet checks, the handle functions and the store functions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/c_api/ffi_tun.hpp"
#include "vpn_stack/c_api/vpn_stack.h"
#include "vpn_stack/crash_record/events_log.hpp"

namespace vpn_stack::ffi {
namespace {

namespace fs = std::filesystem;
using engine_test::ScopedEnv;

// The events log's lines without their time field.
std::vector<std::string> events(const fs::path& dir) {
    std::ifstream in(dir / std::string(crash_record::kEventsLogFileName));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // A line without a space is kept whole, because npos + 1 wraps to 0. A missing log file
        // gives an empty list, so comparisons fail instead of crashing.
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

// Runs the capnp tool through a shell only to get the input redirection. The paths travel as
// positional parameters, $0 being the tool itself, so spaces or quotes in them are not parsed
// again. A failed decode marks the test as failed but does not stop it.
std::string capnp_decode(const fs::path& file, const std::string& root) {
    auto decoded = testing_support::run_command(
        {"/bin/sh", "-c", "exec \"$0\" decode --short -I\"$1\" \"$2\" \"$3\" < \"$4\"", CAPNP_EXECUTABLE,
         CAPNP_INCLUDE_DIRECTORY, DIAGNOSE_SCHEMA, root, file.string()});
    EXPECT_TRUE(decoded && decoded->exit_code == 0) << (decoded ? decoded->output : decoded.error().message);
    return decoded ? decoded->output : std::string();
}

bool can_connect(std::uint16_t port) {
    common::OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Members are built in declaration order, and the later ones depend on it: the config directory
// lies under the temporary one, and its text is derived from the path. The text is a member
// because the C config holds a bare pointer that must stay valid while the test uses it. The
// config directory itself is not created here.
class CApi : public ::testing::Test {
protected:
    ScopedEnv workers_{"VPN_STACK_WORKER_THREADS", "2"};
    // Nothing listens on the discard port: no lookup or test leaves the machine.
    ScopedEnv dns_{"VPN_STACK_DNS_SERVERS", "127.0.0.1:9"};
    ScopedEnv url_{"VPN_STACK_URL_TEST_URL", "http://127.0.0.1:9/generate_204"};
    testing_support::TempDir dir_;
    fs::path config_dir_ = dir_.path() / "zev";
    std::string config_dir_text_ = config_dir_.string();
};

// Runs a separate program that calls the C interface and leaves one binary file per diagnostics
// call in the output directory. The test then decodes those files and compares the text, so both
// the encoding and the values are covered.
TEST_F(CApi, HostProgramInCReadsEveryDiagnosticsCallAndUsesTheStore) {
    const std::uint16_t origin_port = testing_support::free_tcp_port();
    auto origin = testing_support::start_listening(
        {"python3", std::string(TARVO_SOURCE_DIR) + "/vpn-stack/url-test/tests/url_test_origin.py", "--port",
         std::to_string(origin_port)},
        origin_port);
    ASSERT_TRUE(origin) << origin.error().message;
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    // Overrides the fixture's URL, where nothing answers, with the local origin. It has to be in
    // place before the host program is started.
    ScopedEnv default_url("VPN_STACK_URL_TEST_URL", fmt::format("http://127.0.0.1:{}/generate_204", origin_port));
    const std::uint16_t port = testing_support::free_tcp_port();
    auto host = testing_support::run_command({C_HOST, config_dir_.string(), out.string(), std::to_string(port),
                                              fmt::format("http://127.0.0.1:{}/generate_204", origin_port)});
    ASSERT_TRUE(host) << host.error().message;
    EXPECT_EQ(host->exit_code, 0) << host->output;

    // An empty list must still be a complete, decodable message, not an empty file.
    EXPECT_EQ(capnp_decode(out / "fake_dns.bin", "FakeDnsList"), "(entries = [])\n");
    EXPECT_TRUE(capnp_decode(out / "traffic_stats.bin", "TrafficStats").starts_with("(activeConnections = "));
    // This is the host's own HTTP listener as the socket table reports it: protocol 1 is TCP, and
    // a listening socket has an all-zero remote address and port.
    EXPECT_NE(capnp_decode(out / "sockets.bin", "SocketList")
                  .find(fmt::format("(protocol = 1, localAddress = \"127.0.0.1:{}\", remoteAddress = \"0.0.0.0:0\", "
                                    "state = \"LISTEN\")",
                                    port)),
              std::string::npos);
    // The direct proxy reaches the origin; the stored Shadowsocks proxy's server is not running.
    const std::string url_tests = capnp_decode(out / "url_test.bin", "UrlTestList");
    // Latencies differ from run to run, so only the text around them is compared. The three checks
    // together need proxy 1 to come first and succeed, another entry to follow it, and some entry
    // to fail with latency 0 and an error text.
    EXPECT_TRUE(url_tests.starts_with("(entries = [(proxyId = 1, latencyMs = ")) << url_tests;
    EXPECT_NE(url_tests.find("hasLatency = true, error = \"\"), (proxyId = "), std::string::npos) << url_tests;
    EXPECT_NE(url_tests.find("latencyMs = 0, hasLatency = false, error = \""), std::string::npos) << url_tests;
    const std::string one = capnp_decode(out / "url_test_proxy.bin", "UrlTestList");
    EXPECT_TRUE(one.starts_with("(entries = [(proxyId = 1, latencyMs = ")) << one;
    EXPECT_NE(one.find("hasLatency = true"), std::string::npos) << one;

    // The whole list is compared in order, so a new, missing or reordered event from any call the
    // host program makes fails here.
    EXPECT_EQ(events(config_dir_), (std::vector<std::string>{
                                       "[INFO] lifecycle: vpn_stack_start requested",
                                       "[INFO] lifecycle: vpn_stack_start completed",
                                       "[INFO] network: dns servers changed | 127.0.0.1:9,127.0.0.2:9",
                                       "[INFO] network: network_changed requested",
                                       "[INFO] device: device sleep",
                                       "[INFO] command: reload config requested",
                                       "[INFO] command: reload config completed",
                                       "[INFO] network: preferred interface changed | none",
                                       "[INFO] lifecycle: vpn_stack_free requested",
                                   }));
}

TEST_F(CApi, DefaultConfiguration) {
    const VpnStackConfig config = vpn_stack_config_default();
    EXPECT_STREQ(config.http_host, "127.0.0.1");
    EXPECT_EQ(config.http_port, 8080);
    EXPECT_EQ(config.config_dir, nullptr);
    EXPECT_FALSE(config.tun_enabled);
    // The callbacks default to the no-op functions, not to null. A start with TUN enabled still
    // rejects the default writer as missing, which the first case of the failure test relies on.
    EXPECT_EQ(config.tun_read, &vpn_stack_noop_tun_read);
    EXPECT_EQ(config.tun_write, &vpn_stack_noop_tun_write);
    EXPECT_FALSE(config.ss_enabled);
    EXPECT_TRUE(config.ss_reserved);
    EXPECT_FALSE(config.ss_obfs);
    EXPECT_EQ(vpn_stack_start(nullptr), nullptr);
}

// Accepts every batch and drops it. It differs from the default writer, so a start with TUN
// enabled gets past the check for a write callback.
bool host_write(void*, const VpnStackPacket*, std::size_t) { return true; }

// Each case starts from the defaults and applies one edit, then expects a null handle and exactly
// two log lines: the request and the failure with its detail text. The edits capture nothing,
// which lets them convert to plain function pointers.
TEST_F(CApi, StartFailuresReachTheEventsLog) {
    struct Case {
        const char* name;
        void (*edit)(VpnStackConfig&);
        const char* detail;
    };
    const Case cases[] = {
        {"tun without a write callback", [](VpnStackConfig& c) { c.tun_enabled = true; },
         "tun write_fn is required when tun is enabled"},
        {"host name", [](VpnStackConfig& c) { c.http_host = "localhost"; },
         "http server host is not a valid ip address: invalid IP address syntax"},
        {"host not utf8", [](VpnStackConfig& c) { c.http_host = "\xff"; },
         "http server host is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ss without host", [](VpnStackConfig& c) { c.ss_enabled = true; }, "ss server host is null"},
        {"ss without password",
         [](VpnStackConfig& c) {
             // The host is filled in so that the start passes the host check and gets as far as
             // the missing password.
             c.ss_enabled = true;
             c.ss_server_host = "127.0.0.1";
         },
         "password is null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log of the previous case; otherwise its lines would appear in the comparison
        // below.
        fs::remove_all(config_dir_);
        VpnStackConfig config = vpn_stack_config_default();
        config.config_dir = config_dir_text_.c_str();
        config.http_port = 0;
        c.edit(config);
        EXPECT_EQ(vpn_stack_start(&config), nullptr);
        EXPECT_EQ(events(config_dir_), (std::vector<std::string>{"[INFO] lifecycle: vpn_stack_start requested",
                                                                 fmt::format("[ERROR] lifecycle: vpn_stack_start "
                                                                             "failed | {}",
                                                                             c.detail)}));
    }
}

TEST_F(CApi, ABlankHostListensOnLoopbackOnly) {
    const std::uint16_t port = testing_support::free_tcp_port();
    VpnStackConfig config = vpn_stack_config_default();
    config.http_host = " \t";
    config.http_port = port;
    config.config_dir = config_dir_text_.c_str();
    VpnStackHandle* handle = vpn_stack_start(&config);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(can_connect(port));
    VpnStackBytes bytes{};
    ASSERT_TRUE(vpn_stack_diagnose_sockets(handle, &bytes));
    const fs::path file = dir_.path() / "sockets.bin";
    // The bytes are written out before they are given back, since the buffer must not be read
    // after the free call.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data), static_cast<long>(bytes.len));
    vpn_stack_free_diagnose_bytes(&bytes);
    const std::string sockets = capnp_decode(file, "SocketList");
    EXPECT_NE(sockets.find(fmt::format("localAddress = \"127.0.0.1:{}\"", port)), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find(fmt::format("localAddress = \"0.0.0.0:{}\"", port)), std::string::npos) << sockets;
    vpn_stack_free(handle);
    // Released at once: the address binds again.
    handle = vpn_stack_start(&config);
    EXPECT_NE(handle, nullptr);
    vpn_stack_free(handle);
}

// Records what the release callback was told. The counter is atomic because the test thread polls
// it while the engine may be making the call.
struct Release {
    std::atomic<int> calls{0};
    std::size_t len = 0;
};

void count_release(void* context, std::size_t len) {
    auto* release = static_cast<Release*>(context);
    // The length is stored before the counter goes up, so a thread that sees the new count also
    // sees the matching length.
    release->len = len;
    ++release->calls;
}

// The return value alone does not tell the host who owns the buffer. Bad arguments return false
// without a release call, while a handle without TUN also returns false but does call release. A
// host that frees on every false would free the second kind twice.
TEST_F(CApi, PushedPacketsAreCheckedBeforeOwnershipPasses) {
    // The first byte claims IPv4 with a header of five 32-bit words, 20 bytes, but the total
    // length field stays zero.
    std::uint8_t packet[20] = {0x45};
    Release release;
    // No handle, no release function, or no data with a length: refused, the buffer stays the host's.
    EXPECT_FALSE(vpn_stack_push_tun_packet(nullptr, packet, sizeof(packet), &release, &count_release));
    EXPECT_EQ(release.calls, 0);

    VpnStackConfig config = vpn_stack_config_default();
    config.http_port = 0;
    config.config_dir = config_dir_text_.c_str();
    VpnStackHandle* handle = vpn_stack_start(&config);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(vpn_stack_push_tun_packet(handle, packet, sizeof(packet), &release, nullptr));
    EXPECT_FALSE(vpn_stack_push_tun_packet(handle, nullptr, 20, &release, &count_release));
    EXPECT_EQ(release.calls, 0);
    // A handle without TUN: refused, and the packet is given back once.
    EXPECT_FALSE(vpn_stack_push_tun_packet(handle, packet, sizeof(packet), &release, &count_release));
    // Exactly one release, with the full length of 20, even though the push was refused.
    EXPECT_EQ(release.calls, 1);
    EXPECT_EQ(release.len, sizeof(packet));
    vpn_stack_free(handle);

    // With a TUN side the packet is taken; the engine gives it back once it is done with it
    // (this one is no IPv4 packet and is dropped).
    config.tun_enabled = true;
    // Needed because the default writer would make the start fail once TUN is enabled.
    config.tun_write = &host_write;
    handle = vpn_stack_start(&config);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(vpn_stack_push_tun_packet(handle, packet, sizeof(packet), &release, &count_release));
    // The release happens some time after the push returns, so the test waits. The count goes to 2
    // because the engine without TUN already added one.
    EXPECT_TRUE(engine_test::wait_until([&] { return release.calls == 2; }));
    vpn_stack_free(handle);
    // Checked again after the engine is gone, to catch a second release during shutdown.
    EXPECT_EQ(release.calls, 2);
}

// The upstream comes from the config fields and not from the store. Nothing listens on its port,
// and the start is still expected to succeed, so it must not depend on reaching the server.
TEST_F(CApi, HandleFunctionsOnAFixedUpstreamEngine) {
    VpnStackConfig config = vpn_stack_config_default();
    config.http_port = 0;
    config.config_dir = config_dir_text_.c_str();
    config.ss_enabled = true;
    config.ss_server_host = "127.0.0.1";
    config.ss_server_port = 9;
    config.ss_password = "secret-password";
    VpnStackHandle* handle = vpn_stack_start(&config);
    ASSERT_NE(handle, nullptr);

    // Both calls get text that is not UTF-8: 0xff can never occur in it, and 0xc3 opens a two-byte
    // sequence that is cut off. They leave no line in the events log, as the list below shows.
    EXPECT_FALSE(vpn_stack_set_dns_servers(handle, "127.0.0.1\xff"));
    EXPECT_FALSE(vpn_stack_set_preferred_interface(handle, "\xc3"));
    // Null is valid here, unlike bad text; it is logged as "none".
    EXPECT_TRUE(vpn_stack_set_dns_servers(handle, nullptr));
    EXPECT_FALSE(vpn_stack_reload_config(handle));
    // The made-up pointer and lengths are markers. If a refused call wrote to the struct, the
    // length would no longer be 7. The pointer is never read or freed.
    VpnStackBytes bytes{reinterpret_cast<std::uint8_t*>(0x1), 7, 7};
    // A fixed upstream has no stored proxies to test; a URL that is not UTF-8 is refused; out is untouched.
    EXPECT_FALSE(vpn_stack_diagnose_url_test(handle, nullptr, 0, 16, &bytes));
    EXPECT_FALSE(vpn_stack_diagnose_url_test_proxy(handle, "\xff", 1, 1000, &bytes));
    EXPECT_EQ(bytes.len, 7u);
    EXPECT_FALSE(vpn_stack_diagnose_connections(handle, nullptr));
    vpn_stack_free(handle);

    // Read after the handle is freed so that the closing line is included.
    const auto lines = events(config_dir_);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[INFO] lifecycle: vpn_stack_start requested",
                         "[INFO] lifecycle: vpn_stack_start completed",
                         "[INFO] network: dns servers changed | none",
                         "[INFO] command: reload config requested",
                         "[ERROR] command: reload config failed | dynamic config reload is unavailable",
                         "[INFO] lifecycle: vpn_stack_free requested",
                     }));
    // No secret in the events log.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret-password"), std::string::npos);
}

TEST_F(CApi, StoreFunctionsAndTheirErrorTexts) {
    const char* dir = config_dir_text_.c_str();
    EXPECT_TRUE(vpn_stack_init_config_dir(dir));
    EXPECT_TRUE(fs::exists(config_dir_ / "vpn.db"));

    // The error variants return null on success and otherwise a string the caller must free. The
    // text is copied before that, and "(none)" stands for success. On success null is passed on to
    // the free function, which therefore has to accept it.
    auto error_text = [](char* error) {
        std::string text = error ? error : "(none)";
        vpn_stack_string_free(error);
        return text;
    };
    EXPECT_EQ(error_text(vpn_stack_add_hysteria2_url_error(dir, "h", nullptr)), "hysteria2 url is null");
    EXPECT_EQ(error_text(vpn_stack_download_profile_error(dir, nullptr, "http://127.0.0.1:9/")), "name is null");
    // The index counts bytes: "bad" fills 0 to 2, so the unfinished sequence starts at 3.
    EXPECT_EQ(error_text(vpn_stack_add_ss_url_error(dir, "bad\xc3", "ss://x")),
              "name is not valid utf8: incomplete utf-8 byte sequence from index 3");
    // No proxy has this id. Only the presence of an error is checked, not its wording.
    EXPECT_NE(error_text(vpn_stack_delete_manual_proxy_error(dir, 424242)), "(none)");
    EXPECT_FALSE(vpn_stack_add_hysteria2_url(dir, "h", "not a link"));
    EXPECT_FALSE(vpn_stack_download_profile(dir, "p", "http://127.0.0.1:9/profile"));
    // Succeeds right after the failed download, so that download must not have left a profile
    // behind: refreshing one with an unreachable URL would give an error.
    EXPECT_EQ(error_text(vpn_stack_refresh_profiles_error(dir)), "(none)");
    EXPECT_TRUE(vpn_stack_refresh_profiles(dir));
    EXPECT_EQ(error_text(vpn_stack_add_trojan_url_error(dir, "trojan", "trojan://pw@127.0.0.1:9?sni=t.test#t")),
              "(none)");
}

// Profiles are refreshed in list order (most recent first) and the first failure ends the run:
// the profile after the failing one keeps its old proxies.
TEST_F(CApi, RefreshStopsAtTheFirstFailingProfile) {
    const char* dir = config_dir_text_.c_str();
    // Writes a profile with the given number of proxies and returns its file URL. A count of 2 for
    // "first" gives first-0 on port 1 and first-1 on port 2. Calling it again with the same name
    // overwrites the file, which changes what the stored URL delivers on the next refresh.
    auto write_profile = [&](const std::string& name, int proxies) {
        const fs::path file = dir_.path() / (name + ".conf");
        std::ofstream out(file);
        out << "[Proxy]\n";
        for (int i = 0; i < proxies; ++i) {
            out << fmt::format("{}-{} = trojan, {}.test, {}, password=p\n", name, i, name, i + 1);
        }
        return "file://" + file.string();
    };
    // Added in this order, the refresh visits them as third, second, first, which puts the failing
    // one in the middle.
    for (const std::string name : {"first", "second", "third"}) {
        ASSERT_TRUE(vpn_stack_download_profile(dir, name.c_str(), write_profile(name, 1).c_str())) << name;
    }
    // Both outer profiles grow from one proxy to two, so the stored count shows whether each was
    // refreshed. The middle one loses its file and must fail.
    write_profile("first", 2);
    write_profile("third", 2);
    fs::remove(dir_.path() / "second.conf");

    char* error = vpn_stack_refresh_profiles_error(dir);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("second.conf"), std::string::npos) << error;
    vpn_stack_string_free(error);

    // The counts are read from the store directly, on the same directory the C calls used.
    auto manager = vpn_config::ConfigManager::open(config_dir_);
    ASSERT_TRUE(manager) << manager.error().message;
    std::map<std::string, std::int64_t> counts;
    const auto profiles = manager->list_profiles();
    ASSERT_TRUE(profiles) << profiles.error().message;
    for (const auto& profile : *profiles) counts[profile.name] = profile.proxy_count;
    // "third" was refreshed before the failure and has 2. "second" failed and keeps its 1 proxy,
    // and "first" was not reached, so it also stays at 1.
    EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"first", 1}, {"second", 1}, {"third", 2}}));
}

}  // namespace
}  // namespace vpn_stack::ffi
