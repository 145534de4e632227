#pragma once
// `SingleThreadRuntime`: one event loop per thread. It owns the thread's tasks, timers and
// I/O registrations and one epoll poller; it is created on the first runtime operation of a
// thread and destroyed with the thread. Tasks never move between threads: everything a task
// creates stays on its runtime's thread, and other threads reach a task only through its
// waker (see `OutsideWakeSystem`).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "runtime/fatal.hpp"
#include "runtime/generational_vec.hpp"
#include "runtime/poller.hpp"
#include "runtime/registration_table.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/timer_queue.hpp"
#include "runtime/wake_system.hpp"

namespace runtime {

class SingleThreadRuntime {
public:
    // Task polls per loop turn before the poller is asked again.
    static constexpr std::size_t kTurnBudget = 4096;
    static constexpr std::size_t kInitialTaskSlots = 64;

    SingleThreadRuntime();
    ~SingleThreadRuntime();
    SingleThreadRuntime(const SingleThreadRuntime&) = delete;
    SingleThreadRuntime& operator=(const SingleThreadRuntime&) = delete;

    void prepare_for_run() noexcept;
    // Runs loop turns until the stop flag is seen (also checked before the first turn).
    void run();
    void stop() noexcept;

    static Time now() noexcept { return Time::now(); }

    // Adds a task and marks it ready. A full table (65,536 tasks) ends the process.
    GenerationalIndex spawn(Task<void> future);
    // The same, but a full table is an error for the caller to handle.
    common::Result<GenerationalIndex> try_spawn(Task<void> future);

    Waker new_task_waker(std::uint16_t index);
    // Wakes `waker` at the end of the current loop turn, after the task sweeps.
    void defer_wake(Waker waker);

    TimerQueue& timers() noexcept { return timers_; }
    RegistrationTable& registrations() noexcept { return registrations_; }
    Poller& poller() noexcept { return poller_; }
    const std::shared_ptr<OutsideWakeSystem>& wake_system() const noexcept { return wake_system_; }

    std::size_t task_count() const noexcept { return tasks_.len(); }
    // Task polls so far: work done under one value of it ran without the task suspending.
    std::uint64_t poll_count() const noexcept { return polls_; }
    std::size_t task_capacity() const noexcept { return tasks_.capacity(); }

private:
    struct TaskRecord {
        Task<void> future;
        Waker waker;
    };

    void turn();
    std::optional<Duration> poll_timeout() const;
    void dispatch_events();
    void poll_task(std::uint16_t index);
    void run_deferred_wakes();

    std::shared_ptr<OutsideWakeSystem> wake_system_;
    GenerationalVec<std::unique_ptr<TaskRecord>> tasks_;
    std::atomic<bool> stop_flag_{false};
    Poller poller_;
    RegistrationTable registrations_;
    TimerQueue timers_;
    Time last_poll_time_;
    std::uint64_t polls_ = 0;
    std::vector<Waker> deferred_;
    std::vector<Waker> deferred_draining_;
    std::vector<PollEvent> events_;
    std::vector<std::uint16_t> ready_;
};

// This thread's runtime, created on first use. Fatal once the thread's storage is being
// torn down.
SingleThreadRuntime& thread_runtime_init();
// True while the thread's runtime is being destroyed (at thread exit); socket code skips
// deregistration then.
bool thread_runtime_is_shutting_down() noexcept;

GenerationalIndex spawn(Task<void> future);
common::Result<GenerationalIndex> try_spawn(Task<void> future);
void defer_wake(Waker waker);
Time now() noexcept;
// This thread's `SingleThreadRuntime::poll_count`.
std::uint64_t current_poll_count();

void stop_current_thread_runtime();
// Marks every live registration of this thread's runtime ready in both directions and
// wakes its waiters, so stalled reads and writes look at their sockets again.
void wake_all_io_hanged_futures_due_to_network_changed();
common::IoResult<void> block_signals_for_current_thread();

// The body of every runtime thread: block signals, obtain the runtime, clear its stop flag,
// spawn the root task made by `make_root` on this thread, run until stopped.
template <class MakeRoot>
void run_runtime_thread(std::string_view thread_name, MakeRoot&& make_root) {
    if (auto blocked = block_signals_for_current_thread(); !blocked) {
        fatal(fmt::format("failed to block signals for thread {}: {}", thread_name,
                          blocked.error().to_string()));
    }
    SingleThreadRuntime& rt = thread_runtime_init();
    rt.prepare_for_run();
    rt.spawn(std::forward<MakeRoot>(make_root)());
    rt.run();
}

}  // namespace runtime
