// curl through the local proxy, relayed directly, through ss-server, and through obfs-server
// in front of ss-server: the bodies arrive whole in both directions, and the target never
// sees the proxy's own headers or a second request meant for another host.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>
#include <string>
#include <vector>

#include "shadowsocks_local_proxy.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace net::testing {
namespace {

using testing_support::ChildProcess;
using testing_support::free_tcp_port;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::start_listening;

constexpr std::string_view kPassword = "barfoo!";

// The body the target answers for /bytes/N.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    // The values repeat every 256 bytes: index 255 holds 255 and index 256 holds 0 again. The
    // target must generate the same sequence, as the tests compare whole bodies.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the digest has 64
    // characters.
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// A peer started by the test, reachable on 127.0.0.1:`port` once constructed.
struct Peer {
    // Chosen before the process starts, so that the command line and other peers can refer to it.
    std::uint16_t port = free_tcp_port();
    std::optional<ChildProcess> process;

    void start(std::vector<std::string> argv, const std::filesystem::path& output) {
        auto started = start_listening(std::move(argv), port, {.output_path = output.string()});
        // A fatal assertion returns only from start(), not from its caller, and leaves process
        // empty. The peer's own output is added to the message to show why it didn't come up.
        ASSERT_TRUE(started.has_value()) << started.error().message << "\n" << read_file(output).value_or("");
        process.emplace(std::move(*started));
    }
};

// The target HTTP server, whose log holds every request it received.
struct Target {
    Peer peer;
    std::filesystem::path log;

    // The name keeps the log and output files of several targets in one directory apart.
    Target(const testing_support::TempDir& dir, std::string name) : log(dir.path() / (name + ".log")) {
        peer.start({"python3", std::string(TARVO_TEST_DATA_DIR) + "/tests/http_proxy_target_server.py",
                    std::to_string(peer.port), log.string()},
                   dir.path() / (name + ".out"));
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", peer.port, path); }
    // Read afresh on each call, so it should be called after the transfers of interest have
    // finished. A missing log reads as empty.
    std::string requests() const { return read_file(log).value_or(""); }
};

class ShadowsocksPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"ss-server", "obfs-server", "curl", "python3"}) {
            // Skipping in SetUp also keeps the test body from running, so a machine without these
            // tools reports a skip, not a failure.
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        target.emplace(dir, "target");
        ss_server.start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_server.port), "-k",
                         std::string(kPassword), "-m", "aes-128-gcm", "--no-delay"},
                        dir.path() / "ss-server.out");
        // Forwards to the port of the ss-server started just above. A client of this port
        // therefore passes through both processes.
        obfs_server.start({"obfs-server", "--obfs", "http", "-s", "127.0.0.1", "-p", std::to_string(obfs_server.port),
                           "-r", fmt::format("127.0.0.1:{}", ss_server.port)},
                          dir.path() / "obfs-server.out");
    }

    // curl through the proxy on `proxy_port`; its exit code and the body it wrote.
    std::pair<int, std::string> curl(std::uint16_t proxy_port, std::vector<std::string> args) {
        const auto body = dir.path() / "body";
        // Without this, a transfer that wrote nothing could be judged by the body of the previous
        // one.
        std::filesystem::remove(body);
        std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "60",
                                         "-x", fmt::format("http://127.0.0.1:{}", proxy_port), "-o", body.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = run_command(argv);
        EXPECT_TRUE(ran.has_value());
        if (ran && ran->exit_code != 0) ADD_FAILURE() << ran->output;
        // An exit code of -1 means that curl couldn't be run at all, which is already recorded as
        // a failure above.
        return {ran ? ran->exit_code : -1, read_file(body).value_or("")};
    }

    // Declared first and so destroyed last, after the peers whose output goes into this directory.
    testing_support::TempDir dir;
    std::optional<Target> target;
    Peer ss_server;
    Peer obfs_server;
};

TEST_F(ShadowsocksPeerTest, CurlThroughEachUpstream) {
    struct Upstream {
        std::string name;
        ProxyEndpoint endpoint;
    };
    const Upstream upstreams[] = {
        {"direct", DirectEndpoint{}},
        {"shadowsocks", ShadowsocksEndpoint{std::string(kPassword), "127.0.0.1", "", ss_server.port, false, false}},
        {"shadowsocks behind http obfuscation",
         ShadowsocksEndpoint{std::string(kPassword), "127.0.0.1", "cdn.test", obfs_server.port, false, true}},
    };
    // 3 << 20 is 3,145,728 bytes, so the upload has to cross the relay in many pieces.
    const std::string upload = pattern(3 << 20);
    const auto upload_file = dir.path() / "upload";
    std::ofstream(upload_file, std::ios::binary) << upload;
    // Sent with every transfer and meant for the proxy alone. The log check at the end looks for
    // traces of them at the target.
    const std::vector<std::string> proxy_headers = {"--proxy-user", "user:secret", "--proxy-header",
                                                    "X-Zev-Proxy-Id: 42"};
    struct Transfer {
        std::string name;
        std::vector<std::string> args;
        std::string expected_body;
    };
    // With -p curl opens a CONNECT tunnel; without it, the plain HTTP request goes to the proxy
    // itself. Uploads are checked by the digest that the target answers with, which shows that the
    // body arrived whole.
    const Transfer transfers[] = {
        {"plain download", {target->url("/bytes/5000000")}, pattern(5000000)},
        {"download through CONNECT", {"-p", target->url("/bytes/5000000")}, pattern(5000000)},
        {"plain upload", {"-T", upload_file.string(), target->url("/upload")}, sha256_hex(upload)},
        {"upload through CONNECT", {"-p", "-T", upload_file.string(), target->url("/upload")}, sha256_hex(upload)},
    };
    for (const auto& upstream : upstreams) {
        SCOPED_TRACE(upstream.name);
        // A new proxy for each upstream, stopped and joined at the end of the iteration.
        LocalProxy proxy(upstream.endpoint);
        ASSERT_NE(proxy.port(), 0);
        for (const auto& transfer : transfers) {
            SCOPED_TRACE(transfer.name);
            std::vector<std::string> args = proxy_headers;
            args.insert(args.end(), transfer.args.begin(), transfer.args.end());
            const auto [exit_code, body] = curl(proxy.port(), args);
            EXPECT_EQ(exit_code, 0);
            EXPECT_EQ(body.size(), transfer.expected_body.size());
            // Compared as a plain truth value so that a mismatch doesn't print megabytes of body;
            // the size check above gives the first hint.
            EXPECT_TRUE(body == transfer.expected_body);
        }
    }
    // Twelve requests reached the target, none with the proxy's headers, each told to close.
    const std::string log = target->requests();
    // Three upstreams times four transfers, with one log line per request.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12);
    for (const char* proxy_only : {"X-Zev-Proxy-Id", "Proxy-Authorization", "Proxy-Connection", "dXNlcjpzZWNyZXQ="}) {
        EXPECT_EQ(log.find(proxy_only), std::string::npos) << proxy_only << " reached the target:\n" << log;
    }
}

TEST_F(ShadowsocksPeerTest, ASecondRequestForAnotherHostNeverReachesTheFirst) {
    // A second server with its own port and log, so that each request can be traced to the host
    // that received it.
    Target other(dir, "other");
    LocalProxy proxy(DirectEndpoint{});
    ASSERT_NE(proxy.port(), 0);
    // Both URLs go to one curl process, which may reuse its proxy connection for the second. A
    // proxy that kept relaying that connection to the first target would deliver /second to the
    // wrong host.
    auto ran = run_command({"curl", "--silent", "--show-error", "--max-time", "30", "-x",
                            fmt::format("http://127.0.0.1:{}", proxy.port()), target->url("/first"),
                            other.url("/second")});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 0) << ran->output;
    // No output file is given, so both bodies appear in the command's output, in the order of the
    // URLs.
    EXPECT_EQ(ran->output, "path /first\npath /second\n");
    const std::string first_host = target->requests();
    const std::string second_host = other.requests();
    EXPECT_NE(first_host.find("GET /first HTTP/1.1"), std::string::npos) << first_host;
    // The central check: curl's success alone wouldn't show that the first host was spared the
    // second request.
    EXPECT_EQ(first_host.find("/second"), std::string::npos) << first_host;
    EXPECT_NE(second_host.find("GET /second HTTP/1.1"), std::string::npos) << second_host;
    // The target must be told to close after its reply, which limits the relayed connection to one
    // request.
    EXPECT_NE(first_host.find(R"(["Connection", "close"])"), std::string::npos) << first_host;
}

}  // namespace
}  // namespace net::testing
