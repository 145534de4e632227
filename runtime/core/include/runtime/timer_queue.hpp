#pragma once
// The runtime's timers: deadline-ordered wakers. Every pending sleep owns its own entry,
// keyed by its deadline and a sequence number, so two sleeps with the same deadline both
// wake, and a sleep polled again refreshes only its own waker.

#include <cstdint>
#include <map>
#include <optional>

#include "runtime/time.hpp"
#include "runtime/waker.hpp"

namespace runtime {

struct TimerKey {
    Time deadline;
    std::uint64_t sequence = 0;
    auto operator<=>(const TimerKey&) const = default;
};

class TimerQueue {
public:
    TimerKey insert(Time deadline, const Waker& waker);
    // Stores `waker` in the entry unless it already wakes the same task; an entry that has
    // fired meanwhile is inserted again.
    void refresh(TimerKey key, const Waker& waker);
    void remove(TimerKey key) { entries_.erase(key); }

    std::optional<Time> earliest() const;
    // Removes and wakes every entry whose deadline is not later than `now`.
    void fire_due(Time now);

    std::size_t len() const noexcept { return entries_.size(); }

private:
    std::map<TimerKey, Waker> entries_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace runtime
