// Relay throughput over loopback: the pump with the TCP stream stages beside a plain
// blocking read/write copy loop over the same kind of sockets, in one run. Prints the ratio
// pump / plain at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/pump.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tcp.hpp"

namespace {

// Each iteration moves 64 MiB, and both benchmarks use this figure to report their throughput.
constexpr std::size_t kBytesPerRelay = 64u * 1024 * 1024;

// Binds to port 0 and reads the chosen port back into `port`, in host byte order, ready for
// connect_loopback().
runtime::OwnedFd listen_loopback(std::uint16_t& port) {
    runtime::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

runtime::OwnedFd connect_loopback(std::uint16_t port) {
    runtime::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// A feeder that sends kBytesPerRelay into `in` and a drain that reads `out` to its end,
// each on its own thread; the relay between them is what is measured.
struct RelayEnds {
    runtime::OwnedFd relay_in;   // read side of the relay
    runtime::OwnedFd relay_out;  // write side of the relay
    std::thread feeder;
    std::thread drain;

    // Builds both connections on the calling thread, so both relay descriptors are in place when
    // the constructor returns. The listeners are locals: they are needed only until each has
    // accepted its one connection.
    RelayEnds() {
        std::uint16_t in_port = 0, out_port = 0;
        runtime::OwnedFd in_listener = listen_loopback(in_port);
        runtime::OwnedFd out_listener = listen_loopback(out_port);
        // The capture is evaluated here, before the thread starts, so the connection is already
        // waiting in the backlog when accept4 runs below. The thread's callable owns the
        // descriptor, and its release after the last byte gives the relay its end of stream.
        feeder = std::thread([fd = connect_loopback(in_port)]() mutable {
            std::vector<char> block(256 * 1024, 'x');
            for (std::size_t sent = 0; sent < kBytesPerRelay;) {
                // The last block is trimmed to what remains, so the total is exact. MSG_NOSIGNAL
                // turns a vanished peer into an error return instead of a SIGPIPE that would end
                // the process.
                const ssize_t n = ::send(fd.get(), block.data(), std::min(block.size(), kBytesPerRelay - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        });
        relay_in = runtime::OwnedFd(::accept4(in_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        relay_out = connect_loopback(out_port);
        drain = std::thread([fd = runtime::OwnedFd(::accept4(out_listener.get(), nullptr, nullptr, SOCK_CLOEXEC))] {
            std::vector<char> block(256 * 1024);
            while (::recv(fd.get(), block.data(), block.size(), 0) > 0) {
            }
        });
    }
    // The order matters: the drain stops only at end of stream, so the relay's output is released
    // before joining it. Joining the drain while this side still held the connection open could
    // block forever.
    void finish() {
        feeder.join();
        relay_out.reset();
        drain.join();
    }
};

void BM_PlainCopy(benchmark::State& state) {
    std::vector<char> buffer(64 * 1024);
    // Socket setup and thread joins fall inside the timed loop, here and in BM_PumpRelay, so both
    // rates carry the same overhead.
    for (auto _ : state) {
        RelayEnds ends;
        ssize_t n;
        while ((n = ::read(ends.relay_in.get(), buffer.data(), buffer.size())) > 0) {
            // A write may accept only part of the block: if 65536 bytes were read and 40000
            // written, the next pass sends the remaining 25536 from offset 40000.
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

// The stream stages as the engine's local proxy uses them, driven by the pump.
class ReadStage final : public runtime::SourceStage {
public:
    explicit ReadStage(runtime::TcpReadHalf half) : half_(std::move(half)) {}
    // One call makes one read into the pump's writer and passes on the byte count together with
    // the end-of-stream flag.
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override {
        auto read = co_await half_.read_into(writer);
        if (!read) co_return std::unexpected(read.error());
        co_return runtime::PumpProgress{read->bytes, read->eof};
    }

private:
    runtime::TcpReadHalf half_;
};

class WriteStage final : public runtime::SinkStage {
public:
    explicit WriteStage(runtime::TcpWriteHalf half) : half_(std::move(half)) {}
    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode*) override {
        // Hands back the half's own task, so no extra coroutine frame is added per write.
        return half_.write_bytes_list(list);
    }
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError>, runtime::SinkNode*) override {
        co_return half_.shutdown_write();
    }
    // The stage holds no data of its own, so there is nothing to push out.
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode*) override { co_return common::IoResult<void>{}; }

private:
    runtime::TcpWriteHalf half_;
};

// Takes the streams by value, so they live in the coroutine frame for the whole transfer.
runtime::Task<void> relay_once(runtime::TcpStream in, runtime::TcpStream out) {
    runtime::DirectionPair pair(std::make_unique<ReadStage>(in.split().first),
                                runtime::SinkNode(std::make_unique<WriteStage>(out.split().second)));
    auto outcome = co_await runtime::pump_direction(std::move(pair), runtime::AbortSignal(), 0);
    if (outcome.error) std::fprintf(stderr, "relay failed: %s\n", outcome.error->to_string().c_str());
    // Reached after a failed relay as well as a good one; this is what ends rt.run() in the
    // benchmark loop.
    runtime::stop_current_thread_runtime();
}

void BM_PumpRelay(benchmark::State& state) {
    runtime::SingleThreadRuntime& rt = runtime::thread_runtime_init();
    for (auto _ : state) {
        RelayEnds ends;
        // Ownership moves out of `ends`, so the drain's end of stream now depends on the relay
        // shutting or closing its output, not on the reset in finish().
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
    // Makes the library compute the bytes_per_second counter that RatioReporter collects.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRelay));
}

// Wall time is used because the work is spread over several threads. It also adds the "/real_time"
// suffix to the benchmark names, which main() relies on in its lookups.
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's throughput so that the ratio can be printed after the run.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Keyed by full benchmark name; a later run with the same name replaces the earlier
            // rate.
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        // The base class still prints the usual table.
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
    // A benchmark filter can leave either entry out, in which case no ratio is printed. With 2.0e9
    // for the pump and 2.5e9 for the plain copy the line shows 0.800; above 1 means the pump was
    // faster.
    if (pump != reporter.rates.end() && plain != reporter.rates.end() && plain->second > 0) {
        std::printf("pump relay / plain copy throughput: %.3f\n", pump->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
