#include "runtime/registration_table.hpp"

#include "runtime/fatal.hpp"

namespace runtime {

namespace {

constexpr std::size_t kInitialEntries = 64;

std::size_t slot(Interest interest) { return static_cast<std::size_t>(interest); }

}  // namespace

RegistrationTable::RegistrationTable(int waker_fd) {
    entries_.reserve(kInitialEntries);
    insert(waker_fd);
}

std::uint32_t RegistrationTable::insert(int fd) {
    std::uint32_t token;
    if (free_head_) {
        token = *free_head_;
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
    auto wakers = std::move(e.wakers);
    e = Entry{};
    e.next_free = free_head_;
    free_head_ = token;
    --live_;
    return fd;
}

RegistrationTable::Entry& RegistrationTable::live_entry(std::uint32_t token) {
    if (token >= entries_.size() || !entries_[token].live) {
        fatal("invalid key");
    }
    return entries_[token];
}

Poll<void> RegistrationTable::poll_ready(std::uint32_t token, Interest interest, Context& cx) {
    Entry& e = live_entry(token);
    if (e.ready[slot(interest)] == 1) {
        return ready;
    }
    auto& stored = e.wakers[slot(interest)];
    if (!stored || !stored->will_wake(cx.waker)) {
        stored = cx.waker;
    }
    return pending;
}

void RegistrationTable::clear_ready(std::uint32_t token, Interest interest) {
    live_entry(token).ready[slot(interest)] = 0;
}

void RegistrationTable::forget_waker(std::uint32_t token, Interest interest) {
    if (token < entries_.size() && entries_[token].live) {
        entries_[token].wakers[slot(interest)].reset();
    }
}

void RegistrationTable::set_ready(Entry& e, Interest interest) {
    e.ready[slot(interest)] = 1;
    if (const auto& w = e.wakers[slot(interest)]) {
        w->wake();
    }
}

void RegistrationTable::mark_ready(std::uint64_t token, bool readable, bool writable) {
    if (token >= entries_.size() || !entries_[token].live) {
        return;
    }
    Entry& e = entries_[token];
    if (readable) {
        set_ready(e, Interest::Read);
    }
    if (writable) {
        set_ready(e, Interest::Write);
    }
}

void RegistrationTable::mark_all_ready() {
    for (Entry& e : entries_) {
        if (e.live) {
            set_ready(e, Interest::Read);
            set_ready(e, Interest::Write);
        }
    }
}

}  // namespace runtime
