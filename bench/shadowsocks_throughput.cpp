// Shadowsocks client throughput over loopback: our local proxy (CONNECT, then the Shadowsocks
// stages and the TCP connector) beside shadowsocks-libev's own ss-local (SOCKS5), both through
// one ss-server to one origin, upload and download, in the same run.
//
// ss-server is single-threaded and usually the bottleneck, so besides the throughput the
// benchmark reports the client's processor time per GB (our proxy thread, the ss-local
// process) and prints both ratios at the end. It starts and stops every peer itself.

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shadowsocks_local_proxy.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"
#include "testing_support/socks5_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-password";
constexpr std::uint64_t kTransferBytes = std::uint64_t{256} << 20;

// send() may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a connection the peer has closed into a false return; without it SIGPIPE
// would end the whole benchmark.
bool send_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A peer that closes early makes recv() return 0, which counts as failure here, so a shortened
// stream can't pass for a complete transfer.
bool recv_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The origin: a connection starts with 'D' or 'U' and a 64-bit count. 'D': the origin sends
// that many bytes and closes; 'U': it reads that many bytes and answers one byte.
class Origin {
public:
    // The thread starts in the body, when listener_ already holds the socket that serve() accepts
    // on.
    Origin() : listener_(testing_support::listen_on_loopback(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown makes the blocked accept4 fail, which ends serve() and lets the
    // join return. Closing first could leave the thread using a descriptor number that has since
    // been reused.
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Each connection gets a detached thread that owns the descriptor and closes it.
            // answer() is static and touches no member, so it doesn't depend on the Origin.
            std::thread([fd] { answer(fd); }).detach();
        }
    }
    static void answer(int fd) {
        char command = 0;
        std::uint64_t count = 0;
        // The count travels in host byte order, which works because client and origin are the same
        // process.
        if (recv_exact(fd, &command, 1) && recv_exact(fd, &count, sizeof count)) {
            std::vector<char> buffer(1 << 16, 'o');
            for (std::uint64_t left = count; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                if (command == 'D' ? !send_all(fd, buffer.data(), n) : !recv_exact(fd, buffer.data(), n)) break;
                left -= n;
            }
            if (command == 'U') send_all(fd, "K", 1);
        }
        ::close(fd);
    }

    std::uint16_t port_ = 0;  // set by the listener's initialiser, so declared before it
    int listener_;
    std::thread thread_;
};

// Opens a tunnel to 127.0.0.1:`target` through our proxy (CONNECT) or ss-local (SOCKS5).
int open_tunnel(bool ours, std::uint16_t proxy_port, std::uint16_t target) {
    const int fd = testing_support::connect_to_loopback(proxy_port);
    if (fd < 0) return -1;
    if (ours) {
        const std::string request = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", target);
        // The reply is read by length and not parsed, so the size has to match the header our
        // proxy sends. A shorter read would leave header bytes in front of the payload; a longer
        // one would wait for data the origin doesn't send before it gets a command.
        char reply[39];
        if (send_all(fd, request.data(), request.size()) && recv_exact(fd, reply, sizeof reply)) return fd;
    } else if (testing_support::socks5_connect_loopback(fd, target)) {
        return fd;
    }
    ::close(fd);
    return -1;
}

bool transfer(int fd, bool upload) {
    const char command = upload ? 'U' : 'D';
    const std::uint64_t count = kTransferBytes;
    if (!send_all(fd, &command, 1) || !send_all(fd, &count, sizeof count)) return false;
    std::vector<char> buffer(1 << 16, 'c');
    for (std::uint64_t left = count; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (upload ? !send_all(fd, buffer.data(), n) : !recv_exact(fd, buffer.data(), n)) return false;
        left -= n;
    }
    // An upload ends only with the origin's byte, sent after its read loop. Without this wait the
    // clock would stop while data still sat in socket buffers and in the proxies.
    char ack = 0;
    return !upload || recv_exact(fd, &ack, 1);
}

// Processor time of a process, from /proc.
std::chrono::nanoseconds process_cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program name in parentheses and may itself contain spaces or
    // parentheses, so counting starts after the last ')', at field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13; the next two, 14 and 15, are user and system time in clock ticks.
    for (int i = 0; i < 11; ++i) fields >> skip;
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    // With 100 ticks per second a tick is 10,000,000 ns, so 25 ticks give 250 ms and nothing finer
    // than 10 ms shows.
    return std::chrono::nanoseconds((utime + stime) * (1000000000L / sysconf(_SC_CLK_TCK)));
}

// Members are destroyed in reverse order: the two clients first, then ss_server, and the origin
// they all lead to last.
struct Rig {
    Origin origin;
    std::uint16_t ss_port = testing_support::free_tcp_port();
    std::uint16_t ss_local_port = testing_support::free_tcp_port();
    std::optional<testing_support::ChildProcess> ss_server;
    std::optional<testing_support::ChildProcess> ss_local;
    std::optional<net::testing::LocalProxy> ours;

    bool start() {
        auto server = testing_support::start_listening({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port),
                                                        "-k", kPassword, "-m", "aes-128-gcm", "--no-delay"},
                                                       ss_port);
        auto local = testing_support::start_listening({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-b",
                                                       "127.0.0.1", "-l", std::to_string(ss_local_port), "-k", kPassword,
                                                       "-m", "aes-128-gcm", "--no-delay"},
                                                      ss_local_port);
        // The members are filled only when both programs are listening.
        if (!server || !local) return false;
        ss_server.emplace(std::move(*server));
        ss_local.emplace(std::move(*local));
        ours.emplace(net::ShadowsocksEndpoint{kPassword, "127.0.0.1", "", ss_port, false, false});
        return ours->port() != 0;
    }
    // A running total, so callers subtract two readings taken around a transfer.
    std::chrono::nanoseconds client_cpu(bool use_ours) {
        return use_ours ? ours->cpu_time() : process_cpu_time(ss_local->pid());
    }
};

// Set by main before the benchmarks run, since the registered functions receive only their State.
Rig* rig = nullptr;
// Bytes per second and client processor seconds per GB, by benchmark name.
std::map<std::string, std::pair<double, double>> results;

// Each iteration uses a fresh tunnel, opened before the clock starts, so connection setup isn't
// measured. A failure returns before results is written, and main then leaves that direction out
// of the summary.
void run_transfer(benchmark::State& state, bool ours, bool upload, const std::string& name) {
    double seconds = 0;
    double cpu_seconds = 0;
    for (auto _ : state) {
        const int fd = open_tunnel(ours, ours ? rig->ours->port() : rig->ss_local_port, rig->origin.port());
        if (fd < 0) {
            state.SkipWithError("tunnel could not be opened");
            return;
        }
        const auto cpu_before = rig->client_cpu(ours);
        const auto start = Clock::now();
        const bool ok = transfer(fd, upload);
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Read after the elapsed time is fixed, so the cost of reading /proc stays out of the
        // throughput.
        const auto cpu = std::chrono::duration<double>(rig->client_cpu(ours) - cpu_before).count();
        ::close(fd);
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        cpu_seconds += cpu;
    }
    // Four iterations make 1,073,741,824 bytes, or 1.074 GB; 2 processor seconds over them would
    // be reported as 1.86 s/GB.
    const double bytes = static_cast<double>(kTransferBytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["client_cpu_s_per_GB"] = cpu_seconds / (bytes / 1e9);
    results[name] = {bytes / seconds, cpu_seconds / (bytes / 1e9)};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const char* program : {"ss-server", "ss-local"}) {
        if (!testing_support::have_program(program)) {
            fmt::print(stderr, "{} is not installed; nothing to compare\n", program);
            return 1;
        }
    }
    Rig started;
    if (!started.start()) {
        fmt::print(stderr, "the peers could not be started\n");
        return 1;
    }
    rig = &started;
    // Both clients run back to back for a direction, so the two figures being compared are taken
    // close together.
    for (const bool upload : {false, true}) {
        for (const bool ours : {true, false}) {
            const std::string name = fmt::format("{}/{}", ours ? "ours" : "ss-local", upload ? "upload" : "download");
            // Captured by copy, because the functions run in RunSpecifiedBenchmarks, after these
            // loop variables are gone.
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                run_transfer(state, ours, upload, name);
            })->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* direction : {"download", "upload"}) {
        const auto ours = results.find(fmt::format("ours/{}", direction));
        const auto theirs = results.find(fmt::format("ss-local/{}", direction));
        // An entry is missing when a benchmark failed or a command-line filter left it out.
        if (ours == results.end() || theirs == results.end()) continue;
        // Both ratios are ours over ss-local: 500 against 400 MB/s prints 1.25. Above 1 is better
        // for throughput, below 1 for processor time.
        fmt::print("{}: ours {:.1f} MB/s, ss-local {:.1f} MB/s, throughput ratio {:.2f}; "
                   "client cpu {:.2f} s/GB vs {:.2f} s/GB, cpu ratio {:.2f}\n",
                   direction, ours->second.first / 1e6, theirs->second.first / 1e6,
                   ours->second.first / theirs->second.first, ours->second.second, theirs->second.second,
                   ours->second.second / theirs->second.second);
    }
    rig = nullptr;
    return 0;
}
