/*
 * Keeps one slot per registered descriptor, with a ready flag and a list of waiters for each
 * direction. A poll either finds the flag set or stores its waker; an event sets the flag and
 * wakes the waiters. The flag then stays set until it is cleared, so callers clear it once an
 * operation would block and poll again. Freed slots form a linked list and their tokens are
 * reused.
 */
#include "runtime/registration_table.hpp"

#include "runtime/fatal.hpp"

namespace runtime {

namespace {

constexpr std::size_t kInitialEntries = 64;

std::size_t slot(Interest interest) { return static_cast<std::size_t>(interest); }

}  // namespace

void RegistrationTable::Waiters::store(std::uint32_t id, const Waker& waker) {
    // A wait with an id owns its entry; waits without one share an entry per task.
    auto same = [&](const Waiter& w) { return id != 0 ? w.id == id : (w.id == 0 && w.waker->will_wake(waker)); };
    for (std::size_t i = 0; i < inline_used_; ++i) {
        if (same(inline_[i])) {
            // Replacing a waker costs reference count updates, so one that already wakes the same
            // task is kept.
            if (!inline_[i].waker->will_wake(waker)) {
                inline_[i].waker = waker;
            }
            return;
        }
    }
    for (Waiter& w : more_) {
        if (same(w)) {
            if (!w.waker->will_wake(waker)) {
                w.waker = waker;
            }
            return;
        }
    }
    // The overflow list is used only while the inline array is full; `forget` keeps this true by
    // refilling an inline gap from the overflow first.
    if (inline_used_ < kInline) {
        inline_[inline_used_++] = Waiter{id, waker};
    } else {
        more_.push_back(Waiter{id, waker});
    }
}

void RegistrationTable::Waiters::forget(std::uint32_t id) noexcept {
    for (std::size_t i = 0; i < inline_used_; ++i) {
        if (inline_[i].id == id) {
            // Keep the inline entries packed: the last one (or one from the overflow) moves in.
            if (!more_.empty()) {
                inline_[i] = std::move(more_.back());
                more_.pop_back();
            } else {
                inline_[i] = std::move(inline_[inline_used_ - 1]);
                inline_[--inline_used_] = Waiter{};
            }
            return;
        }
    }
    for (std::size_t i = 0; i < more_.size(); ++i) {
        if (more_[i].id == id) {
            more_[i] = std::move(more_.back());
            more_.pop_back();
            return;
        }
    }
}

// Each stored waker fires once. A task that still has to wait must poll again to be stored. The
// loops walk the lists in place, so a wake must not change them.
void RegistrationTable::Waiters::wake_all() {
    for (std::size_t i = 0; i < inline_used_; ++i) {
        inline_[i].waker->wake();
    }
    for (const Waiter& w : more_) {
        w.waker->wake();
    }
    clear();
}

void RegistrationTable::Waiters::clear() noexcept {
    for (std::size_t i = 0; i < inline_used_; ++i) {
        inline_[i] = Waiter{};
    }
    inline_used_ = 0;
    more_.clear();
}

RegistrationTable::RegistrationTable(int waker_fd) {
    entries_.reserve(kInitialEntries);
    // The table is still empty, so the runtime's own wake-up descriptor gets token 0.
    insert(waker_fd);
}

std::uint32_t RegistrationTable::insert(int fd) {
    std::uint32_t token;
    if (free_head_) {
        token = *free_head_;
        // Read the link before the slot is reset below, which erases it. The list is last in,
        // first out: after removing tokens 3 and then 5, the next insert returns 5.
        free_head_ = entries_[token].next_free;
    } else {
        token = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    Entry& e = entries_[token];
    e = Entry{};
    e.live = true;
    e.fd = fd;
    ++live_;
    return token;
}

int RegistrationTable::remove(std::uint32_t token) {
    Entry& e = live_entry(token);
    const int fd = e.fd;
    // Dropping the wakers may run arbitrary release code; take them out first.
    auto waiters = std::move(e.waiters);
    e = Entry{};
    e.next_free = free_head_;
    free_head_ = token;
    --live_;
    return fd;
}

// The reference is valid only until the next insert, which may grow the storage and move the
// entries.
RegistrationTable::Entry& RegistrationTable::live_entry(std::uint32_t token) {
    if (token >= entries_.size() || !entries_[token].live) {
        fatal("invalid key");
    }
    return entries_[token];
}

std::uint32_t RegistrationTable::new_waiter_id() noexcept {
    // Id 0 means a wait without an id, so when the counter wraps it steps on to 1.
    if (++last_waiter_id_ == 0) {
        ++last_waiter_id_;
    }
    return last_waiter_id_;
}

Poll<void> RegistrationTable::poll_ready(std::uint32_t token, Interest interest, Context& cx,
                                         std::uint32_t* waiter) {
    Entry& e = live_entry(token);
    // A ready poll leaves the flag set and takes no id.
    if (e.ready[slot(interest)] == 1) {
        return ready;
    }
    std::uint32_t id = 0;
    if (waiter != nullptr) {
        if (*waiter == 0) {
            *waiter = new_waiter_id();
        }
        id = *waiter;
    }
    e.waiters[slot(interest)].store(id, cx.waker);
    return pending;
}

void RegistrationTable::clear_ready(std::uint32_t token, Interest interest) {
    live_entry(token).ready[slot(interest)] = 0;
}

bool RegistrationTable::is_ready(std::uint32_t token, Interest interest) {
    return live_entry(token).ready[slot(interest)] == 1;
}

bool RegistrationTable::hung_up(std::uint32_t token) { return live_entry(token).hung_up; }

void RegistrationTable::forget_waker(std::uint32_t token, Interest interest, std::uint32_t waiter) {
    // Unlike `live_entry`, a stale token is ignored here. Id 0 is refused because it would match
    // an entry shared by a task's waits without an id.
    if (waiter != 0 && token < entries_.size() && entries_[token].live) {
        entries_[token].waiters[slot(interest)].forget(waiter);
    }
}

void RegistrationTable::set_ready(Entry& e, Interest interest) {
    // Set the flag before waking, so that a woken task finds it when it polls.
    e.ready[slot(interest)] = 1;
    e.waiters[slot(interest)].wake_all();
}

void RegistrationTable::mark_ready(std::uint64_t token, bool readable, bool writable, bool hung_up) {
    // Events for a slot that is no longer live are dropped instead of being fatal.
    if (token >= entries_.size() || !entries_[token].live) {
        return;
    }
    Entry& e = entries_[token];
    // A hang-up is never undone by later events; it is recorded before the wakes so that waiters
    // can see it.
    e.hung_up = e.hung_up || hung_up;
    if (readable) {
        set_ready(e, Interest::Read);
    }
    if (writable) {
        set_ready(e, Interest::Write);
    }
}

// Tasks woken without a real event retry their operation and, if it would block, clear the flag
// and wait again.
void RegistrationTable::mark_all_ready() {
    for (Entry& e : entries_) {
        if (e.live) {
            set_ready(e, Interest::Read);
            set_ready(e, Interest::Write);
        }
    }
}

}  // namespace runtime
