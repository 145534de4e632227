// Relay throughput over loopback: the pump with net's TCP stream stages, as the engine's local
// proxy uses them, beside a plain blocking read/write copy loop over the same kind of sockets,
// in one run. Prints the ratio pump / plain at the end.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/tcp/tcp_stages.hpp"
#include "runtime/io/pump.hpp"
#include "runtime/runtime.hpp"
#include "runtime/io/tcp.hpp"
#include "testing_support/net_wait.hpp"

namespace {

constexpr std::size_t kBytesPerRelay = 64u * 1024 * 1024;

// A feeder that sends kBytesPerRelay into `in` and a drain that reads `out` to its end,
// each on its own thread; the relay between them is what is measured.
struct RelayEnds {
    common::OwnedFd relay_in;   // read side of the relay
    common::OwnedFd relay_out;  // write side of the relay
    std::thread feeder;
    std::thread drain;

    RelayEnds() {
        std::uint16_t in_port = 0, out_port = 0;
        const common::OwnedFd in_listener(testing_support::listen_on_loopback(in_port));
        const common::OwnedFd out_listener(testing_support::listen_on_loopback(out_port));
        feeder = std::thread([fd = common::OwnedFd(testing_support::connect_to_loopback(in_port))]() mutable {
            std::vector<char> block(256 * 1024, 'x');
            for (std::size_t sent = 0; sent < kBytesPerRelay;) {
                const ssize_t n = ::send(fd.get(), block.data(), std::min(block.size(), kBytesPerRelay - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        });
        relay_in = common::OwnedFd(::accept4(in_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        relay_out = common::OwnedFd(testing_support::connect_to_loopback(out_port));
        drain = std::thread([fd = common::OwnedFd(::accept4(out_listener.get(), nullptr, nullptr, SOCK_CLOEXEC))] {
            std::vector<char> block(256 * 1024);
            while (::recv(fd.get(), block.data(), block.size(), 0) > 0) {
            }
        });
    }
    void finish() {
        feeder.join();
        relay_out.reset();
        drain.join();
    }
};

void BM_PlainCopy(benchmark::State& state) {
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        RelayEnds ends;
        ssize_t n;
        while ((n = ::read(ends.relay_in.get(), buffer.data(), buffer.size())) > 0) {
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(ends.relay_out.get(), buffer.data() + off, static_cast<std::size_t>(n - off));
                if (w <= 0) break;
                off += w;
            }
        }
        ::shutdown(ends.relay_out.get(), SHUT_WR);
        ends.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRelay));
}

runtime::Task<void> relay_once(runtime::TcpStream in, runtime::TcpStream out) {
    runtime::DirectionPair pair(std::make_unique<net::tcp::TcpReadSourceStage>(in.split().first),
                                runtime::SinkNode(std::make_unique<net::tcp::TcpWriteSinkStage>(out.split().second)));
    auto outcome = co_await runtime::pump_direction(std::move(pair), runtime::AbortSignal(), 0);
    if (outcome.error) std::fprintf(stderr, "relay failed: %s\n", outcome.error->to_string().c_str());
    runtime::stop_current_thread_runtime();
}

void BM_PumpRelay(benchmark::State& state) {
    runtime::SingleThreadRuntime& rt = runtime::thread_runtime_init();
    for (auto _ : state) {
        RelayEnds ends;
        auto in = runtime::TcpStream::try_from_std(std::move(ends.relay_in));
        auto out = runtime::TcpStream::try_from_std(std::move(ends.relay_out));
        if (!in || !out) {
            state.SkipWithError("cannot adopt sockets");
            return;
        }
        rt.prepare_for_run();
        rt.spawn(relay_once(std::move(*in), std::move(*out)));
        rt.run();
        ends.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRelay));
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's throughput so that the ratio can be printed after the run.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto pump = reporter.rates.find("BM_PumpRelay/real_time");
    const auto plain = reporter.rates.find("BM_PlainCopy/real_time");
    if (pump != reporter.rates.end() && plain != reporter.rates.end() && plain->second > 0) {
        std::printf("pump relay / plain copy throughput: %.3f\n", pump->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
