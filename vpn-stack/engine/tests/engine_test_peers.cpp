/*
 * Starts a set of real servers as child processes and builds the share links and curl commands
 * that tests use to reach them. `start` first picks every port and writes the certificates and
 * configuration, because the servers refer to one another: the obfs server forwards to ss-server,
 * ss-server resolves through dnsmasq, and the trojan server falls back to the origin. It then
 * launches the processes and waits until the TCP ports accept and dnsmasq gives the right answer.
 * The links are built from the same ports and passwords, so they are meaningful only after a
 * successful start.
 */
#include "engine_test_peers.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/net_wait.hpp"

namespace vpn_stack::engine_test {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

// A failed `ASSERT_` returns only from the helper it stands in. The test is marked as failed, but
// the caller carries on with its next statement; the same holds for `run_ok` and
// `make_certificates`.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

void run_ok(const std::vector<std::string>& argv) {
    auto result = testing_support::run_command(argv);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->exit_code, 0) << fmt::format("{}: {}", fmt::join(argv, " "), result->output);
}

// A CA and a server certificate for the trojan server's name, signed by it.
void make_certificates(const fs::path& dir) {
    const std::string ca_key = (dir / "ca.key").string();
    const std::string ca_crt = (dir / "ca.crt").string();
    const std::string key = (dir / "server.key").string();
    const std::string csr = (dir / "server.csr").string();
    const std::string crt = (dir / "server.crt").string();
    const std::string ext = (dir / "server.ext").string();
    // The name goes into an extension file because `openssl x509 -req` does not by default copy
    // extensions from the request, and TLS clients check the server name against subjectAltName.
    write_text(ext, fmt::format("subjectAltName=DNS:{}\n", kTrojanServerName));
    // `-nodes` leaves the key unencrypted, so neither openssl nor the server stops to ask for a
    // passphrase.
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=tarvo engine test CA"});
    run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", csr, "-subj", fmt::format("/CN={}", kTrojanServerName)});
    // `-CAcreateserial` makes the CA's serial file, which a fresh directory does not have. Two
    // days of validity are enough, as each `EnginePeers` makes its own certificates.
    run_ok({"openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
            "-days", "2", "-extfile", ext});
}

std::string trojan_config(const std::string& host, std::uint16_t port, std::uint16_t fallback_port,
                          const fs::path& dir) {
    // Doubled braces are literal braces to fmt; the single pairs are filled in argument order, so
    // `host` is passed twice, once for the listener and once for the remote. The remote is where a
    // trojan server sends connections that do not speak its protocol.
    return fmt::format(R"({{
  "run_type": "server",
  "local_addr": "{}",
  "local_port": {},
  "remote_addr": "{}",
  "remote_port": {},
  "password": ["{}"],
  "log_level": 2,
  "ssl": {{
    "cert": "{}",
    "key": "{}",
    "key_password": "",
    "alpn": ["http/1.1"]
  }}
}})",
                       host, port, host, fallback_port, kTrojanPassword, (dir / "server.crt").string(),
                       (dir / "server.key").string());
}

// dnsmasq listens on both UDP and TCP: a port free for both.
std::uint16_t free_dns_port() {
    // Takes a free TCP port and tries to bind the same number for UDP. If, say, 40000 is free for
    // TCP but taken for UDP, the bind fails and the loop asks for another. The probe socket is
    // closed on return, which leaves the port open for dnsmasq to bind.
    for (;;) {
        const std::uint16_t port = testing_support::free_tcp_port();
        common::OwnedFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return port;
        }
    }
}

std::string ss_userinfo() {
    // The cipher must equal the `-m` argument given to ss-server in `start`, as the password must
    // equal its `-k`. The URL-safe alphabet keeps '+' and '/' out of the link, where they would
    // have a meaning of their own.
    const std::string userinfo = fmt::format("aes-128-gcm:{}", kSsPassword);
    return common::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(userinfo.data()), userinfo.size()),
                                  common::base64::Alphabet::UrlSafe);
}

}  // namespace

std::string origin_script() { return std::string(TARVO_SOURCE_DIR) + "/vpn-stack/engine/tests/engine_http_origin.py"; }

// The work is in `start` because gtest's `ASSERT_` macros contain a return statement that a
// constructor cannot hold. A test therefore gets an object even when a peer failed and has to
// check for a fatal failure itself.
EnginePeers::EnginePeers(PeerPlace place) : place_(std::move(place)) { start(); }

void EnginePeers::start() {
    const std::string& host = place_.host;
    // All ports are chosen before any process starts, since the command lines and the trojan
    // configuration name the ports of other peers.
    origin_port = testing_support::free_tcp_port();
    dns_port = free_dns_port();
    ss_port = testing_support::free_tcp_port();
    obfs_port = testing_support::free_tcp_port();
    trojan_port = testing_support::free_tcp_port();
    make_certificates(dir_.path());
    ca_file = dir_.path() / "ca.crt";
    const fs::path trojan_json = dir_.path() / "trojan.json";
    write_text(trojan_json, trojan_config(host, trojan_port, origin_port, dir_.path()));

    // With no upstream resolver, no hosts file and an empty configuration, the `--address` entries
    // added below are the only source of answers. `--bind-interfaces` binds just the given address
    // instead of the wildcard, so a resolver on another address does not collide.
    std::vector<std::string> dnsmasq{"dnsmasq",       "--no-daemon",        "--no-resolv",
                                     "--no-hosts",    "--conf-file=/dev/null", fmt::format("--listen-address={}", host),
                                     "--bind-interfaces", fmt::format("--port={}", dns_port)};
    std::string hosts;
    for (const auto& name : kOriginDomains) {
        dnsmasq.push_back(fmt::format("--address=/{}/{}", name, host));
        hosts += fmt::format("{} {}\n", host, name);
    }
    std::vector<std::string> trojan{"trojan", "-c", trojan_json.string()};
    if (place_.netns) {
        // The trojan server resolves the names it is asked for through the system; inside the
        // namespace's own mount namespace (made by `ip netns exec`) it gets a hosts file of its
        // own, so that nothing asks the machine's resolver.
        const fs::path hosts_file = dir_.path() / "hosts";
        write_text(hosts_file, hosts);
        // `sh -c` assigns the first argument after the script to `$0`, here the hosts file, and
        // the rest to `$@`, here the trojan command. `exec` then replaces the shell, so the child
        // process that is tracked and later stopped is the trojan server itself.
        trojan = {"sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_file.string(), "trojan", "-c",
                  trojan_json.string()};
    }
    std::vector<std::string> origin{"python3", origin_script(), "--port", std::to_string(origin_port), "--host", host};
    if (host == "127.0.0.1") {
        origin.insert(origin.end(), {"--host", "127.0.0.2"});
    }
    const std::string dns = fmt::format("{}:{}", host, dns_port);
    // ss-server gets dnsmasq through `-d`, so names sent through the proxy resolve to the origin.
    // obfs-server unwraps its HTTP disguise and passes the stream to ss-server; `--failover` sends
    // other requests to the origin.
    const std::vector<std::vector<std::string>> commands = {
        origin,
        dnsmasq,
        {"ss-server", "-s", host, "-p", std::to_string(ss_port), "-k", kSsPassword, "-m", "aes-128-gcm",
         "--no-delay", "-d", dns},
        {"obfs-server", "--obfs", "http", "-s", host, "-p", std::to_string(obfs_port), "-r",
         fmt::format("{}:{}", host, ss_port), "--failover", fmt::format("{}:{}", host, origin_port)},
        trojan,
    };
    testing_support::ProcessOptions options;
    if (place_.netns) {
        options.netns = place_.netns->name();
    }
    for (const auto& argv : commands) {
        auto started = ChildProcess::start(argv, options);
        ASSERT_TRUE(started) << argv[0] << ": " << started.error().message;
        // Members are destroyed in reverse order of declaration, so these processes go before
        // `dir_`, which holds the files they were started with.
        processes_.push_back(std::move(*started));
    }
    {
        // The ports are waited for from inside the peers' namespace.
        std::optional<testing_support::NetnsEntry> entered;
        // The entry lasts until the end of this block, so the `dig` calls further down run with
        // the test back in its own namespace and are given the peers' namespace explicitly.
        if (place_.netns) {
            auto entry = place_.netns->enter();
            ASSERT_TRUE(entry) << entry.error().message;
            entered.emplace(std::move(*entry));
        }
        // `dns_port` is left out because it is probed with a real query below.
        for (const std::uint16_t p : {origin_port, ss_port, obfs_port, trojan_port}) {
            ASSERT_TRUE(testing_support::wait_for_tcp_port(host, p)) << "peer on port " << p;
        }
        if (host == "127.0.0.1") {
            ASSERT_TRUE(testing_support::wait_for_tcp_port("127.0.0.2", origin_port));
        }
    }
    // dnsmasq answers over UDP: ready once it answers a name.
    const std::vector<std::string> query{"dig", fmt::format("@{}", host), "-p", std::to_string(dns_port), "+short",
                                         "+time=1", "+tries=1", kOriginDomains.front()};
    // `dig +short` prints the bare address and a newline. Comparing the whole output also rejects
    // a wrong or additional answer.
    const std::string expected = host + "\n";
    std::string last_reply;
    // Stops at the first right answer. When dig fails at once, 100 attempts with 100 ms pauses
    // take about ten seconds; each query that waits out its own one-second limit adds to that.
    for (int attempt = 0; attempt < 100 && last_reply != expected; ++attempt) {
        auto reply = testing_support::run_command(query, options.netns);
        // An error text is kept like a reply, so the final assertion shows why the last attempt
        // failed.
        last_reply = reply ? reply->output : reply.error().message;
        if (last_reply != expected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(last_reply, expected) << "dnsmasq on port " << dns_port;
}

std::string EnginePeers::ss_link() const {
    return fmt::format("ss://{}@{}:{}#ss", ss_userinfo(), place_.host, ss_port);
}

std::string EnginePeers::obfs_link() const {
    // The percent escapes hide the separators of the plugin options: %3B is ';' and %3D is '=', so
    // the value reads obfs-local;obfs=http;obfs-host=obfs.example. Unescaped they could be taken
    // for part of the query syntax.
    return fmt::format("ss://{}@{}:{}/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dobfs.example#obfs",
                       ss_userinfo(), place_.host, obfs_port);
}

std::string EnginePeers::trojan_link() const {
    // The host is an address, so `sni` has to carry the name that the server certificate was
    // issued for.
    return fmt::format("trojan://{}@{}:{}?sni={}#trojan", kTrojanPassword, place_.host, trojan_port,
                       kTrojanServerName);
}

std::vector<std::string> curl_argv(std::uint16_t proxy_port, const std::string& url, const CurlOptions& options) {
    // `--noproxy` overrides a no_proxy variable in the environment, which could otherwise make
    // curl go past the proxy under test. `-sS` drops the progress meter but keeps error messages.
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time",
                                  std::to_string(options.max_time.count()), "-x",
                                  fmt::format("http://127.0.0.1:{}", proxy_port)};
    if (options.tunnel) {
        argv.push_back("-p");
    }
    if (options.proxy_id) {
        // `--proxy-header` is meant for the proxy alone, so with a tunnel it goes into the CONNECT
        // request and not to the origin.
        argv.push_back("--proxy-header");
        argv.push_back(fmt::format("X-Zev-Proxy-Id: {}", *options.proxy_id));
    }
    if (options.output) {
        // The body then goes to the file, and the captured output is left with curl's error text.
        argv.push_back("-o");
        argv.push_back(options.output->string());
    }
    argv.push_back(url);
    return argv;
}

testing_support::CommandResult curl_through_proxy(std::uint16_t proxy_port, const std::string& url,
                                                  const CurlOptions& options) {
    // Only a failure to run curl at all fails the test here, and the caller then gets a default
    // result. A non-zero exit status is handed back in the result, so tests that expect a refused
    // request can check it.
    auto result = testing_support::run_command(curl_argv(proxy_port, url, options));
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : testing_support::CommandResult{};
}

}  // namespace vpn_stack::engine_test
