/*
 * Holds wakers ordered by deadline, with a sequence number that keeps timers of equal deadline
 * apart.
 */
#include "runtime/timer_queue.hpp"

namespace runtime {

TimerKey TimerQueue::insert(Time deadline, const Waker& waker) {
    const TimerKey key{deadline, next_sequence_++};
    entries_.emplace(key, waker);
    return key;
}

void TimerQueue::refresh(TimerKey key, const Waker& waker) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // The entry may have fired already while its owner is still waiting, so it is put back
        // under the same key.
        entries_.emplace(key, waker);
    } else if (!it->second.will_wake(waker)) {
        it->second = waker;
    }
}

std::optional<Time> TimerQueue::earliest() const {
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.begin()->first.deadline;
}

void TimerQueue::fire_due(Time now) {
    while (!entries_.empty() && entries_.begin()->first.deadline <= now) {
        // Taken out before waking, so the queue is consistent if the wake reaches back into it.
        auto node = entries_.extract(entries_.begin());
        node.mapped().wake();
    }
}

}  // namespace runtime
