/*
 * Provides two awaitables: a sleep that fixes its deadline at the first poll and keeps at most one
 * timer queue entry, and a yield that is pending exactly once.
 */
#include "runtime/sleep.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace runtime {

Sleep::Sleep(Sleep&& other) noexcept
    : duration_(other.duration_),
      deadline_(other.deadline_),
      timer_(std::exchange(other.timer_, std::nullopt)),
      runtime_(other.runtime_) {}

Sleep::~Sleep() { cancel_timer(); }

void Sleep::cancel_timer() noexcept {
    if (timer_) {
        runtime_->timers().remove(*timer_);
        timer_.reset();
    }
}

Poll<void> Sleep::poll(Context& cx) {
    if (!deadline_) {
        // A deadline beyond the representable range never comes.
        deadline_ = Time::now().add_duration(duration_).value_or(Time{UINT64_MAX, 999'999'999});
    }
    if (Time::now() >= *deadline_) {
        cancel_timer();
        return ready;
    }
    if (timer_) {
        runtime_->timers().refresh(*timer_, cx.waker);
    } else {
        runtime_ = &thread_runtime_init();
        timer_ = runtime_->timers().insert(*deadline_, cx.waker);
    }
    return pending;
}

Poll<void> YieldNow::poll(Context& cx) {
    if (yielded_) {
        return ready;
    }
    yielded_ = true;
    // A direct wake could get the task polled again within the same turn.
    defer_wake(cx.waker);
    return pending;
}

}  // namespace runtime
