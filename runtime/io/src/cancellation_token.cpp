#include "runtime/io/cancellation_token.hpp"

#include <algorithm>
#include <utility>

namespace runtime {

void CancellationToken::cancel() const {
    if (state_->cancelled) {
        return;
    }
    state_->cancelled = true;
    // Taken out first: a woken task may wait on this token again while we iterate.
    std::vector<Waker> waiters = std::exchange(state_->waiters, {});
    for (Waker& waker : waiters) {
        waker.wake();
    }
}

Poll<void> CancellationToken::Wait::poll(Context& cx) {
    if (state_->cancelled) {
        return ready;
    }
    auto& waiters = state_->waiters;
    if (std::none_of(waiters.begin(), waiters.end(), [&](const Waker& w) { return w.will_wake(cx.waker); })) {
        waiters.push_back(cx.waker);
    }
    return pending;
}

}  // namespace runtime
