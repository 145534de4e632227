/*
 * Waits join a circular list on their first pending poll, and cancelling empties it from the
 * front, so they are woken in the order they joined. Each wait shares ownership of the state,
 * which keeps the list's sentinel alive while the wait is linked.
 */
#include "runtime/io/cancellation_token.hpp"

#include <utility>

namespace runtime {
namespace {

template <typename Link>
void link_before(Link* node, Link* at) noexcept {
    node->prev = at->prev;
    node->next = at;
    at->prev->next = node;
    at->prev = node;
}

}  // namespace

void CancellationToken::cancel() const {
    if (state_->cancelled) {
        return;
    }
    state_->cancelled = true;
    // Every wait leaves the list before its waker runs; later polls see the flag.
    WaitLink& head = state_->waiters;
    // The head is read afresh each round, since a wake may change the list.
    while (head.next != &head) {
        WaitLink* link = head.next;
        Wait* wait = link->owner;
        wait->unlink();
        // The waker is moved out first, and the wait is not touched after the wake.
        if (auto waker = std::exchange(wait->waker_, std::nullopt)) {
            waker->wake();
        }
    }
}

// The moved-from wait has no state left and must not be polled again.
CancellationToken::Wait::Wait(Wait&& other) noexcept
    : state_(std::move(other.state_)), waker_(std::move(other.waker_)) {
    link_.owner = this;
    if (other.linked()) {
        // Take the other's place in the list.
        link_.prev = other.link_.prev;
        link_.next = other.link_.next;
        link_.prev->next = &link_;
        link_.next->prev = &link_;
        other.link_.prev = other.link_.next = nullptr;
    }
}

// Null links mean unlinked, so a second call, such as the destructor's, does nothing.
void CancellationToken::Wait::unlink() noexcept {
    if (!linked()) {
        return;
    }
    link_.prev->next = link_.next;
    link_.next->prev = link_.prev;
    link_.prev = link_.next = nullptr;
}

Poll<void> CancellationToken::Wait::poll(Context& cx) {
    if (state_->cancelled) {
        unlink();
        waker_.reset();
        return ready;
    }
    if (!waker_ || !waker_->will_wake(cx.waker)) {
        waker_ = cx.waker;
    }
    // A repeated poll keeps its place in the list.
    if (!linked()) {
        link_before(&link_, &state_->waiters);
    }
    return pending;
}

}  // namespace runtime
