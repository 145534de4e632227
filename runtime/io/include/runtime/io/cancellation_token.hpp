#pragma once
// `CancellationToken`: a one-shot flag with waiters, shared by reference count within one
// thread. Cancelling wakes every task that waits on it; a wait that starts later is ready
// at once.
//
// Each pending wait is a node of an intrusive list inside the token: a dropped wait unlinks
// itself in O(1), so tokens that live long (a worker's network generation) gather nothing
// from the many short waits raced against them.

#include <memory>
#include <optional>

#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace runtime {

class CancellationToken {
public:
    class Wait;

private:
    struct WaitLink {
        WaitLink* prev = nullptr;
        WaitLink* next = nullptr;
        Wait* owner = nullptr;  // none for the list's sentinel
    };
    struct State {
        State() { waiters.prev = waiters.next = &waiters; }
        WaitLink waiters;  // sentinel of the list of pending waits
        bool cancelled = false;
    };

public:
    // Ready once the token is cancelled; while not, it holds the polling task's latest waker.
    class Wait {
    public:
        using Output = void;
        Wait(Wait&& other) noexcept;
        Wait& operator=(Wait&&) = delete;
        Wait(const Wait&) = delete;
        ~Wait() { unlink(); }

        Poll<void> poll(Context& cx);

    private:
        friend class CancellationToken;
        explicit Wait(std::shared_ptr<State> state) noexcept : state_(std::move(state)) { link_.owner = this; }
        bool linked() const noexcept { return link_.next != nullptr; }
        void unlink() noexcept;

        WaitLink link_;
        std::shared_ptr<State> state_;
        std::optional<Waker> waker_;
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
