// Download throughput through Debian's trojan server: once through our Trojan and TLS stages,
// once through `trojan` itself run as a client (SOCKS5), in the same run against the same
// server and source, printed as a ratio. Every peer runs on 127.0.0.1 and is stopped at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "trojan_chain.hpp"
#include "trojan_peer_rig.hpp"
#include "runtime_testing/block_on.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/socks5_client.hpp"
#include "testing_support/temp_dir.hpp"

namespace {

// 256u << 20 is 268,435,456 bytes (256 MiB). Both paths must deliver exactly this many, or
// run_transfers reports an error.
constexpr std::size_t kTransferBytes = 256u << 20;
constexpr const char* kServerName = "trojan.test";
constexpr const char* kPassword = "bench password";

// Sends kTransferBytes to every connection, then closes it.
class SourceServer {
public:
    // The accept loop runs on its own thread and gives every connection a separate sender thread,
    // so a slow download doesn't hold up the next accept.
    SourceServer() : listener_(testing_support::listen_on_loopback(port_)) {
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;  // the listener was shut down
                // The sender captures only the descriptor, by value, and touches no member of
                // SourceServer. It is detached, so the destructor does not wait for it.
                std::thread([client] {
                    static const std::vector<char> block(64 * 1024, 'x');
                    for (std::size_t sent = 0; sent < kTransferBytes;) {
                        // A send may take fewer bytes than offered, so the loop counts what was
                        // accepted and caps the last block at the remainder. MSG_NOSIGNAL turns a
                        // peer that closed early into an error return; without it SIGPIPE would
                        // end the whole benchmark.
                        const ssize_t n = ::send(client, block.data(), std::min(block.size(), kTransferBytes - sent),
                                                 MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    ::close(client);
                }).detach();
            }
        });
    }
    // Shutting the listener down makes the blocked accept4 fail, which ends the accept loop. The
    // close comes after the join, so the thread can't call accept4 on a descriptor number that has
    // already been reused.
    ~SourceServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Must stay declared before listener_: members initialise in declaration order, and the call
    // that initialises listener_ fills this port in. The other way round, the "= 0" would wipe it.
    std::uint16_t port_ = 0;
    int listener_;
    std::thread thread_;
};

// Members are destroyed in reverse order, so the client process goes first, then the server
// process, then the source they fetch from, and the directory last.
struct Rig {
    testing_support::TempDir dir;
    net::testing::TestCertificates certs;
    SourceServer source;
    net::testing::TrojanServerOptions server;
    std::optional<testing_support::ChildProcess> server_process;
    std::uint16_t socks_port = 0;
    std::optional<testing_support::ChildProcess> client_process;
};

// Set by main before the benchmarks run, since the download functions take no arguments. It points
// at a local of main and is valid only while main runs.
Rig* rig = nullptr;

net::ProxyConnectParam source_target() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rig->source.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return net::ProxyConnectParam(a);
}

// One download through our stages on a fresh runtime thread; the bytes received.
std::size_t download_through_stages() {
    std::size_t received = 0;
    runtime::testing::on_fresh_thread([&] {
        auto task = [](std::size_t& total) -> runtime::Task<void> {
            const net::TrojanEndpoint endpoint{kPassword, "127.0.0.1", kServerName, rig->server.port, false};
            auto chain = net::testing::build_trojan_chain(endpoint, source_target());
            if (!chain) co_return;
            zbytes::BytesList nothing;
            // The write carries no payload but must precede the first pump: a Trojan server
            // connects to the target only once it has the client's request, and this download has
            // no data of its own to send.
            if (!co_await chain->sink.stage().write(nothing, chain->sink.next())) co_return;
            // The direction buffer the pump would give this source.
            const runtime::StageProbe probe;
            zbytes::BytesListWriter writer(probe.max_pump_bytes() * probe.direction_buffer_multiplier());
            writer.set_plan(probe.chunk_plan());
            for (;;) {
                auto progress = co_await chain->source->pump_once(writer);
                // Bytes are counted before the progress check, so data that arrives together with
                // the end of the stream is included. Clearing the list then empties the writer for
                // the next pump.
                total += writer.len();
                writer.list().clear();
                if (!progress || progress->end_of_stream) co_return;
            }
        };
        runtime::testing::block_on(task(received));
    });
    return received;
}

// One download through `trojan` as a SOCKS5 client; the bytes received.
std::size_t download_through_trojan_client() {
    const int fd = testing_support::connect_to_loopback(rig->socks_port);
    std::size_t total = 0;
    if (fd >= 0) {
        if (testing_support::socks5_connect_loopback(fd, rig->source.port())) {
            std::vector<char> buffer(1 << 20);
            // Both an orderly close (0) and an error (negative) end the loop. A broken transfer
            // therefore shows up only as a short total, which run_transfers catches.
            for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    return total;
}

// Seconds spent in the transfers of each path (the same number of each), for the ratio.
double stages_seconds = 0;
double client_seconds = 0;

// Each timed span covers a whole download, connection set-up and handshakes included. The sum is
// kept outside the benchmark state because main needs both paths' totals after the runs.
void run_transfers(benchmark::State& state, std::size_t (*download)(), double& seconds) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t got = download();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The download functions return no error of their own. Any failure, such as a chain that
        // could not be built (0 bytes), is recognised here by the count.
        if (got != kTransferBytes) {
            state.SkipWithError(fmt::format("received {} of {} bytes", got, kTransferBytes).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}

void BM_TrojanThroughStages(benchmark::State& state) { run_transfers(state, download_through_stages, stages_seconds); }
void BM_TrojanThroughTrojanClient(benchmark::State& state) {
    run_transfers(state, download_through_trojan_client, client_seconds);
}

// Both benchmarks need the same fixed iteration count, since the final ratio compares plain sums
// of seconds. Real time is used because much of the work happens on other threads and in other
// processes, which the calling thread's CPU time would miss.
BENCHMARK(BM_TrojanThroughStages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TrojanThroughTrojanClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Rig peers;
    rig = &peers;
    auto certs = net::testing::make_test_certificates(peers.dir.path(), kServerName);
    if (!certs) {
        fmt::print(stderr, "{}\n", certs.error().what());
        return 1;
    }
    peers.certs = *certs;
    ::setenv("SSL_CERT_FILE", peers.certs.ca_cert.c_str(), 1);
    peers.server = {testing_support::free_tcp_port(), kPassword, peers.certs.server_cert, peers.certs.server_key,
                    peers.source.port()};
    auto server = net::testing::start_trojan_server(peers.dir.path(), peers.server);
    peers.socks_port = testing_support::free_tcp_port();
    auto client = net::testing::start_trojan_client(peers.dir.path(), peers.socks_port, peers.server, kServerName,
                                                    peers.certs.ca_cert);
    if (!server || !client) {
        fmt::print(stderr, "peers did not start: {}\n", !server ? server.error().what() : client.error().what());
        return 1;
    }
    // Moving the processes into the rig ties their lifetime to it, so they are there for every
    // benchmark.
    peers.server_process = std::move(*server);
    peers.client_process = std::move(*client);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With equal bytes on both sides, the throughput ratio is the inverse ratio of the times: 4 s
    // for the stages against 5 s for the client prints 1.25. The check skips the line when a
    // benchmark filter left one path out, which would also mean dividing by zero.
    if (stages_seconds > 0 && client_seconds > 0) {
        fmt::print("throughput ratio (our stages / trojan client): {:.2f}\n", client_seconds / stages_seconds);
    }
    return 0;
}
