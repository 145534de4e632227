#pragma once
// Running a task to its end in a test: on the calling thread's runtime, or on a runtime of a
// thread of its own, as a worker would.

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/future.hpp"
#include "runtime/runtime.hpp"

namespace runtime::testing {

// Each runtime lives in its own thread, so tests never share tasks, timers or registrations.
template <class Fn>
void on_fresh_thread(Fn&& fn) {
    std::thread t(std::forward<Fn>(fn));
    t.join();
}

// Runs the current thread's runtime until `task` has finished and returns its value.
template <class T>
T block_on(Task<T> task) {
    std::optional<Value<T>> out;
    auto driver = [](Task<T> inner, std::optional<Value<T>>& result) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await inner;
            result.emplace();
        } else {
            result.emplace(co_await inner);
        }
        stop_current_thread_runtime();
    };
    SingleThreadRuntime& rt = thread_runtime_init();
    rt.prepare_for_run();
    rt.spawn(driver(std::move(task), out));
    rt.run();
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out);
    }
}

// `make` builds the task on a fresh thread, whose runtime runs it to its end; returns its value.
template <class MakeTask>
auto block_on_fresh_thread(MakeTask make) {
    using T = OutputOf<decltype(make())>;
    if constexpr (std::is_void_v<T>) {
        on_fresh_thread([&] { block_on(make()); });
    } else {
        std::optional<T> out;
        on_fresh_thread([&] { out.emplace(block_on(make())); });
        return std::move(*out);
    }
}

// Spawns tasks that never end until this thread's task table is full, as a worker under a
// flood of connections would have it.
inline void fill_task_table() {
    while (try_spawn([]() -> Task<void> {
        co_await poll_fn<void>([](Context&) -> Poll<void> { return pending; });
    }())) {
    }
}

}  // namespace runtime::testing
