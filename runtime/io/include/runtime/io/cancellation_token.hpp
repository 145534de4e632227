#pragma once
// `CancellationToken`: a one-shot flag with waiters, shared by reference count within one
// thread. Cancelling wakes every task that waits on it; a wait that starts later is ready
// at once.

#include <memory>
#include <vector>

#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace runtime {

class CancellationToken {
    struct State {
        std::vector<Waker> waiters;
        bool cancelled = false;
    };

public:
    // Ready once the token is cancelled; while not, the polling task's waker is kept (once).
    class Wait {
    public:
        using Output = void;
        Poll<void> poll(Context& cx);

    private:
        friend class CancellationToken;
        explicit Wait(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    CancellationToken() : state_(std::make_shared<State>()) {}

    // The first call sets the flag and wakes every waiter; later calls do nothing.
    void cancel() const;
    bool is_cancelled() const noexcept { return state_->cancelled; }
    Wait wait_cancelled() const noexcept { return Wait(state_); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace runtime
