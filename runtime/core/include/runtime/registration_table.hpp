#pragma once
// The runtime's table of I/O registrations. The entry index is the token under which the
// descriptor is watched by the poller; entry 0 is the cross-thread waker's. Each live entry
// keeps, per direction, a ready flag (set by poller events, cleared by the socket code when
// an operation would block) and the waker of the task waiting for that direction.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/poll.hpp"
#include "runtime/waker.hpp"

namespace runtime {

enum class Interest : std::uint8_t { Read = 0, Write = 1 };

class RegistrationTable {
public:
    // Takes entry 0 for the cross-thread waker.
    explicit RegistrationTable(int waker_fd);

    std::uint32_t insert(int fd);
    // Frees the entry and drops both wakers; returns the descriptor it watched.
    int remove(std::uint32_t token);

    // Ready when the direction's flag is set; otherwise stores the polling task's waker.
    Poll<void> poll_ready(std::uint32_t token, Interest interest, Context& cx);
    void clear_ready(std::uint32_t token, Interest interest);
    // Drops the waker stored for one direction (its waiting future went away).
    void forget_waker(std::uint32_t token, Interest interest);

    // A poller event: sets the flags and wakes the stored wakers, which stay stored.
    void mark_ready(std::uint64_t token, bool readable, bool writable);
    // Every live entry becomes ready in both directions and its wakers are woken.
    void mark_all_ready();

    std::size_t live() const noexcept { return live_; }

private:
    struct Entry {
        bool live = false;
        int fd = -1;
        std::optional<std::uint32_t> next_free;
        std::array<std::optional<Waker>, 2> wakers;
        std::array<std::uint8_t, 2> ready{};
    };

    Entry& live_entry(std::uint32_t token);
    void set_ready(Entry& e, Interest interest);

    std::vector<Entry> entries_;
    std::optional<std::uint32_t> free_head_;
    std::size_t live_ = 0;
};

}  // namespace runtime
