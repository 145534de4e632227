#pragma once
// Runs a task on a runtime of its own thread, as a worker would, and waits for its end.

#include <optional>
#include <thread>
#include <utility>

#include "runtime/runtime.hpp"

namespace vpn_stack::testing {

// `make` builds the task on the runtime's thread; the call returns once it has finished.
template <class MakeTask>
void run_on_runtime(MakeTask make) {
    std::thread([&] {
        auto driver = [](runtime::Task<void> inner) -> runtime::Task<void> {
            co_await inner;
            runtime::stop_current_thread_runtime();
        };
        runtime::SingleThreadRuntime& rt = runtime::thread_runtime_init();
        rt.prepare_for_run();
        rt.spawn(driver(make()));
        rt.run();
    }).join();
}

// The value of `task`, run to its end on a runtime thread.
template <class T>
T block_on(runtime::Task<T> task) {
    std::optional<T> out;
    run_on_runtime([&]() -> runtime::Task<void> { out.emplace(co_await task); });
    return std::move(*out);
}

}  // namespace vpn_stack::testing
