#pragma once
// Helpers shared by the runtime tests: a fresh thread per runtime, blocking on a task and
// counting wakers (from the helpers other modules' tests share too), and futures whose
// behaviour the tests control.

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime_testing/block_on.hpp"
#include "runtime_testing/counting_waker.hpp"

namespace runtime::testing {

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` sleeps in the kernel (a futex or epoll wait): state 'S'.
inline void wait_until_sleeping(pid_t tid) {
    for (;;) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
            return;
        }
        std::this_thread::yield();
    }
}

// A leaf the test completes by hand. It records its polls and the last waker it was given,
// and tells the test when it is destroyed.
struct ManualState {
    bool ready = false;
    int polls = 0;
    bool destroyed = false;
    std::optional<Waker> waker;
};

class ManualFuture {
public:
    using Output = int;
    explicit ManualFuture(ManualState& state, int value = 0) : state_(&state), value_(value) {}
    ManualFuture(ManualFuture&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), value_(other.value_) {}
    ~ManualFuture() {
        if (state_) {
            state_->destroyed = true;
        }
    }

    Poll<int> poll(Context& cx) {
        ++state_->polls;
        if (state_->ready) {
            return value_;
        }
        state_->waker = cx.waker;
        return pending;
    }

private:
    ManualState* state_;
    int value_;
};

}  // namespace runtime::testing
