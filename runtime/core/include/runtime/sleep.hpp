#pragma once
// Waiting for time to pass, and giving other tasks a turn.

#include <optional>

#include "runtime/poll.hpp"
#include "runtime/time.hpp"
#include "runtime/timer_queue.hpp"
#include "runtime/waker.hpp"

namespace runtime {

class SingleThreadRuntime;

// Completes once `duration` has passed since its first poll. A zero duration completes on
// the first poll without touching the timers. Destroying a pending sleep removes its timer.
class Sleep {
public:
    using Output = void;

    explicit Sleep(Duration duration) noexcept : duration_(duration) {}
    Sleep(Sleep&& other) noexcept;
    Sleep& operator=(Sleep&&) = delete;
    ~Sleep();

    Poll<void> poll(Context& cx);

private:
    void cancel_timer() noexcept;

    Duration duration_;
    std::optional<Time> deadline_;
    std::optional<TimerKey> timer_;
    SingleThreadRuntime* runtime_ = nullptr;
};

inline Sleep sleep(Duration duration) noexcept { return Sleep(duration); }

// Pending once, with the task's waker deferred to the end of the loop turn: other ready
// tasks, timers and socket events get their turn first.
class YieldNow {
public:
    using Output = void;
    Poll<void> poll(Context& cx);

private:
    bool yielded_ = false;
};

inline YieldNow yield_now() noexcept { return YieldNow{}; }

}  // namespace runtime
