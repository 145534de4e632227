// Throughput of the runtime's hot paths: spawning tasks, waking and resuming a task on its
// own thread, and a wake from another thread that resumes a waiting task.

#include <benchmark/benchmark.h>

#include <thread>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace {

using runtime::Task;

void run_until_stopped() {
    runtime::SingleThreadRuntime& rt = runtime::thread_runtime_init();
    rt.prepare_for_run();
    rt.run();
}

void BM_SpawnAndFinish(benchmark::State& state) {
    const auto batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int finished = 0;
        auto task = [](int& done, int total) -> Task<void> {
            if (++done == total) {
                runtime::stop_current_thread_runtime();
            }
            co_return;
        };
        for (int i = 0; i < batch; ++i) {
            runtime::spawn(task(finished, batch));
        }
        run_until_stopped();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnAndFinish)->Arg(1)->Arg(64)->Arg(4096);

// Each resume follows a wake of the task's own waker on its own thread.
void BM_LocalWakeAndResume(benchmark::State& state) {
    const auto rounds = state.range(0);
    for (auto _ : state) {
        auto task = [](std::int64_t n) -> Task<void> {
            for (std::int64_t i = 0; i < n; ++i) {
                co_await runtime::yield_now();
            }
            runtime::stop_current_thread_runtime();
        };
        runtime::spawn(task(rounds));
        run_until_stopped();
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_LocalWakeAndResume)->Arg(10000);

// A value sent from another thread wakes the receiving task through the shared ready set
// and the poller's eventfd; the task answers through a second channel.
void BM_CrossThreadWakeAndResume(benchmark::State& state) {
    const auto rounds = state.range(0);
    for (auto _ : state) {
        auto [to_loop, loop_in] = runtime::unbounded<std::int64_t>();
        auto [to_peer, peer_in] = runtime::bounded<std::int64_t>(1);
        std::thread peer([&, out = to_loop, in = std::move(peer_in)]() mutable {
            for (std::int64_t i = 0; i < rounds; ++i) {
                (void)out.try_send(i);
                while (!in.try_recv()) {
                    std::this_thread::yield();
                }
            }
        });
        auto task = [](runtime::Receiver<std::int64_t>& in, runtime::Sender<std::int64_t>& out,
                       std::int64_t n) -> Task<void> {
            for (std::int64_t i = 0; i < n; ++i) {
                auto v = co_await in.recv();
                (void)out.send_blocking(*v);
            }
            runtime::stop_current_thread_runtime();
        };
        runtime::spawn(task(loop_in, to_peer, rounds));
        run_until_stopped();
        peer.join();
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_CrossThreadWakeAndResume)->Arg(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
