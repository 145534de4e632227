/*
 * Runs tasks on a single-threaded loop, with one runtime per thread created on first use. Spawning
 * stores the task in a slot and wakes it, which puts its index in the wake system's ready set.
 * Each turn waits in the poller, fires due timers, turns poller events into readiness and then
 * polls the ready indices up to a budget. Deferred wakes are released last, so those tasks run in
 * a later turn. The free spawn and defer_wake functions act on the calling thread's runtime.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "common/log.hpp"

namespace runtime {

namespace {

constexpr std::string_view kLogTarget = "runtime::runtime_impl";
constexpr std::size_t kInitialReadyIndices = 64;

// Shares ownership of the wake system, so a waker that outlives the runtime still has a valid set
// and descriptor to write to.
class TaskWakeTarget final : public WakeTarget {
public:
    TaskWakeTarget(std::shared_ptr<OutsideWakeSystem> system, std::uint16_t index)
        : system_(std::move(system)), index_(index) {}
    void wake() noexcept override { system_->wake(index_); }

private:
    std::shared_ptr<OutsideWakeSystem> system_;
    std::uint16_t index_;
};

enum class SlotState { Unused, Alive, ShuttingDown };

struct ThreadRuntimeSlot {
    SingleThreadRuntime* runtime = nullptr;
    SlotState state = SlotState::Unused;

    ~ThreadRuntimeSlot() {
        // Set before the delete, because task destructors run inside it: they can see the shutdown
        // through thread_runtime_is_shutting_down, and thread_runtime_init calls fatal for them
        // instead of handing out a runtime that is being destroyed.
        state = SlotState::ShuttingDown;
        delete runtime;
        runtime = nullptr;
    }
};

thread_local ThreadRuntimeSlot thread_slot;

}  // namespace

SingleThreadRuntime::SingleThreadRuntime()
    : wake_system_(std::make_shared<OutsideWakeSystem>(current_thread_number())),
      tasks_(kInitialTaskSlots),
      registrations_(wake_system_->poller_waker_fd()),
      last_poll_time_(Time::now()) {
    // Token 0 is reserved for the wake descriptor: dispatch_events drains it for that token and
    // passes other tokens to registrations_.
    if (auto added = poller_.add(wake_system_->poller_waker_fd(), 0); !added) {
        fatal(fmt::format("failed to register the poller waker: {}", added.error().to_string()));
    }
}

SingleThreadRuntime::~SingleThreadRuntime() {
    // Tasks go first: their leaves release timers and registrations into the tables below.
    tasks_.clear();
    deferred_.clear();
}

// run() does not reset the flag itself, so after a stop() the next run() returns at once unless
// this is called first.
void SingleThreadRuntime::prepare_for_run() noexcept { stop_flag_.store(false); }

void SingleThreadRuntime::stop() noexcept {
    stop_flag_.store(true);
    // The flag is read only between turns; without this wake a loop blocked in the poller would
    // not notice it until some other event or timer came.
    wake_system_->wake_poller();
}

GenerationalIndex SingleThreadRuntime::spawn(Task<void> future) {
    auto spawned = try_spawn(std::move(future));
    if (!spawned) {
        fatal(spawned.error().message);
    }
    return *spawned;
}

// The record holds a waker that already contains the slot index, so the index is chosen first and
// the insertion must then land on that same slot. A full table is reported as an error here,
// whereas spawn() treats it as fatal.
common::Result<GenerationalIndex> SingleThreadRuntime::try_spawn(Task<void> future) {
    const auto index = tasks_.next_vacant();
    if (!index) {
        return common::fail("future has enough space");
    }
    Waker waker = new_task_waker(*index);
    auto inserted = tasks_.insert(std::make_unique<TaskRecord>(TaskRecord{std::move(future), waker}));
    if (!inserted || inserted->index != *index) {
        fatal("future has enough space");
    }
    // Gives the task its first poll; nothing else would put a new task in the ready set.
    waker.wake();
    return *inserted;
}

Waker SingleThreadRuntime::new_task_waker(std::uint16_t index) {
    return Waker(new TaskWakeTarget(wake_system_, index));
}

void SingleThreadRuntime::defer_wake(Waker waker) { deferred_.push_back(std::move(waker)); }

void SingleThreadRuntime::run() {
    if (ready_.capacity() == 0) {
        ready_.reserve(kInitialReadyIndices);
    }
    while (!stop_flag_.load()) {
        turn();
    }
}

// Zero if work is already waiting, no value if there is no timer, otherwise the time left to the
// earliest deadline. With a deadline at 5.2 s and the clock at 5.0 s the result is 200 ms; a
// deadline already past gives zero, as duration_since_time clamps.
std::optional<Duration> SingleThreadRuntime::poll_timeout() const {
    if (wake_system_->has_ready()) {
        return Duration::zero();
    }
    const auto earliest = timers_.earliest();
    if (!earliest) {
        return std::nullopt;
    }
    // A fresh reading, so time spent in this turn's tasks does not delay the timer.
    return earliest->duration_since_time(Time::now());
}

void SingleThreadRuntime::turn() {
    events_.clear();
    const auto polled = poller_.wait(poll_timeout(), events_);
    // Read after the wait, so timers that came due while the thread slept fire in this same turn.
    last_poll_time_ = Time::now();
    timers_.fire_due(last_poll_time_);
    // EINTR only means that a signal cut the wait short. Either way the turn carries on, so timers
    // and ready tasks are still served.
    if (!polled && polled.error().raw_os_error() != EINTR) {
        LOG_ERROR(kLogTarget, "Poll error: {}", polled.error().to_string());
    }
    dispatch_events();

    std::size_t total = 0;
    // Repeats because a polled task may wake others. The budget bounds the turn so that busy tasks
    // cannot keep timers and I/O waiting; indices beyond it stay in the set, and has_ready then
    // makes the next poll timeout zero.
    while (total < kTurnBudget) {
        ready_.clear();
        const std::size_t local = wake_system_->collect_local(ready_, kTurnBudget - total);
        for (std::uint16_t index : ready_) {
            poll_task(index);
        }
        total += local;
        std::size_t shared = 0;
        if (total < kTurnBudget) {
            ready_.clear();
            shared = wake_system_->collect_shared(ready_, kTurnBudget - total);
            for (std::uint16_t index : ready_) {
                poll_task(index);
            }
            total += shared;
        }
        if (local == 0 && shared == 0) {
            break;
        }
    }
    // Must come after the loop above: a wake released earlier would be collected in this turn
    // again, and a yielding task would not let the poller run.
    run_deferred_wakes();
}

void SingleThreadRuntime::dispatch_events() {
    for (const PollEvent& ev : events_) {
        if (ev.token == 0) {
            wake_system_->drain_poller_waker();
            continue;
        }
        registrations_.mark_ready(ev.token, ev.readable, ev.writable, ev.hung_up);
    }
}

void SingleThreadRuntime::poll_task(std::uint16_t index) {
    // A waker carries just the slot index, so a late wake can name an empty slot, or one now held
    // by a newer task, which then gets an extra poll.
    auto* slot = tasks_.get(index);
    if (slot == nullptr) {
        return;
    }
    // The record is boxed, so it stays put while the task spawns others and the table grows.
    TaskRecord* record = slot->get();
    ++polls_;
    Context cx{record->waker};
    if (record->future.poll(cx).is_ready()) {
        tasks_.remove(index);
    }
}

void SingleThreadRuntime::run_deferred_wakes() {
    // Swapped out first, so a waker deferred during the loop goes into the other vector and waits
    // for the next turn instead of disturbing the iteration.
    deferred_draining_.swap(deferred_);
    for (const Waker& w : deferred_draining_) {
        w.wake();
    }
    deferred_draining_.clear();
}

SingleThreadRuntime& thread_runtime_init() {
    if (thread_slot.state == SlotState::ShuttingDown) {
        fatal("the thread's runtime is already destroyed");
    }
    if (thread_slot.runtime == nullptr) {
        thread_slot.runtime = new SingleThreadRuntime();
        thread_slot.state = SlotState::Alive;
    }
    return *thread_slot.runtime;
}

bool thread_runtime_is_shutting_down() noexcept { return thread_slot.state == SlotState::ShuttingDown; }

GenerationalIndex spawn(Task<void> future) { return thread_runtime_init().spawn(std::move(future)); }

common::Result<GenerationalIndex> try_spawn(Task<void> future) {
    return thread_runtime_init().try_spawn(std::move(future));
}

void defer_wake(Waker waker) { thread_runtime_init().defer_wake(std::move(waker)); }

Time now() noexcept { return Time::now(); }

std::uint64_t current_poll_count() { return thread_runtime_init().poll_count(); }

void stop_current_thread_runtime() { thread_runtime_init().stop(); }

void wake_all_io_hanged_futures_due_to_network_changed() {
    thread_runtime_init().registrations().mark_all_ready();
}

common::IoResult<void> block_signals_for_current_thread() {
    sigset_t all;
    sigfillset(&all);
    // pthread_sigmask returns the error number rather than setting errno, hence rc is passed on.
    // Threads created later by this one inherit the mask.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
        return common::io_fail_errno(rc);
    }
    return {};
}

}  // namespace runtime
