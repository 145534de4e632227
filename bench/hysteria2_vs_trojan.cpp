// One download through the engine's Hysteria2 route beside the same download through its
// Trojan route, in the same run: both throughputs and their ratio, the engine's processor
// time per GB on each route and the server's (the Hysteria2 test server's thread, the trojan
// process), so that a run the server limits shows as such. Peers on loopback.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "engine_test_peers.hpp"
#include "engine_test_support.hpp"
#include "routing_test_store.hpp"
#include "server/hysteria2_test_server.hpp"
#include "test_certificates.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace {

std::int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// User and system time of a process of ours, from /proc/PID/stat.
std::int64_t process_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::int64_t utime = 0;
    std::int64_t stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

// The child of this process running `name`; 0 when there is none.
pid_t child_named(const std::string& name) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && text.substr(open + 1, close - open - 1) == name) {
            found = pid;
            break;
        }
    }
    closedir(dir);
    return found;
}

struct Route {
    double mb_per_s = 0;
    double engine_cpu_s_per_gb = 0;
    double server_cpu_share = 0;  // of one core over the transfer
};

}  // namespace

int main() {
    using namespace vpn_stack;
    // Small enough for the helpers' 20 s curl limit under a sanitizer build.
    constexpr std::size_t kBytes = 100 * 1000 * 1000;
    engine_test::EnginePeers peers;
    auto certs = net::hysteria2::testing::TestCertificates::make();
    if (!certs.error.empty()) {
        std::fprintf(stderr, "certificates: %s\n", certs.error.c_str());
        return 1;
    }
    hysteria2_test::ServerOptions options;
    options.cert_file = certs.cert_file.string();
    options.key_file = certs.key_file.string();
    // As Hysteria2 servers run.
    options.congestion = hysteria2_test::Congestion::Bbr;
    auto server = hysteria2_test::Hysteria2TestServer::start(options);
    if (!server) return 1;

    engine_test::ScopedEnv ca("SSL_CERT_FILE", peers.ca_file.string());
    engine_test::ScopedEnv workers("VPN_STACK_WORKER_THREADS", "1");
    testing::TestStore store;
    auto manager = vpn_config::ConfigManager::open(store.dir());
    auto trojan_id = manager->add_trojan_url("trojan", peers.trojan_link());
    auto hy2_id = manager->add_hysteria2_url(
        "hy2", fmt::format("hysteria2://secret@127.0.0.1:{}?sni=hysteria.test&insecure=1&pinSHA256={}#hy2",
                           server->port(), certs.fingerprint_sha256));
    if (!trojan_id || !hy2_id) return 1;
    Config config;
    config.config_dir = store.dir().string();
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto stack = vpn_start(std::move(config));
    if (!stack) return 1;
    const std::uint16_t port = stack->http_proxy_addr->port;
    const std::string url = fmt::format("http://127.0.0.1:{}/big/{}", peers.origin_port, kBytes);

    const pid_t trojan_pid = child_named("trojan");
    // The engine's time: the process's, less the test server's thread and this main thread
    // (which only waits for curl).
    const auto measure = [&](std::int64_t proxy_id, const auto& server_cpu_ns) {
        const std::int64_t process0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        const std::int64_t main0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        const std::int64_t hy2_server0 = server->cpu_time_ns();
        const std::int64_t server0 = server_cpu_ns();
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            engine_test::curl_through_proxy(port, url, {.proxy_id = proxy_id, .output = "/dev/null"});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        Route route;
        if (result.exit_code != 0) {
            std::fprintf(stderr, "download failed: %s\n", result.output.c_str());
            return route;
        }
        const std::int64_t engine_ns = (clock_ns(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                                       (clock_ns(CLOCK_THREAD_CPUTIME_ID) - main0) -
                                       (server->cpu_time_ns() - hy2_server0);
        const double gb = static_cast<double>(kBytes) / 1e9;
        route.mb_per_s = static_cast<double>(kBytes) / took.count() / 1e6;
        route.engine_cpu_s_per_gb = static_cast<double>(engine_ns) / 1e9 / gb;
        route.server_cpu_share = static_cast<double>(server_cpu_ns() - server0) / 1e9 / took.count();
        return route;
    };
    const Route trojan = measure(*trojan_id, [&] { return trojan_pid > 0 ? process_cpu_ns(trojan_pid) : 0; });
    const Route hy2 = measure(*hy2_id, [&] { return server->cpu_time_ns(); });
    for (const auto& [name, route] : {std::pair{"trojan", trojan}, std::pair{"hysteria2", hy2}}) {
        std::printf("%-9s  %7.1f MB/s  engine %.2f CPU-s/GB  server %3.0f%% of a core\n", name, route.mb_per_s,
                    route.engine_cpu_s_per_gb, route.server_cpu_share * 100);
    }
    if (trojan.mb_per_s <= 0 || hy2.mb_per_s <= 0) return 1;
    std::printf("hysteria2/trojan: %.2f MB/s, %.2f engine CPU per GB\n", hy2.mb_per_s / trojan.mb_per_s,
                hy2.engine_cpu_s_per_gb / trojan.engine_cpu_s_per_gb);
    return 0;
}
