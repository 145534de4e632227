#pragma once
// The runtime's table of I/O registrations. The entry index is the token under which the
// descriptor is watched by the poller; entry 0 is the cross-thread waker's. Each live entry
// keeps, per direction, a ready flag (set by poller events, cleared by the socket code when
// an operation would block) and the wakers of the waits on that direction, and whether the
// poller has reported a hang-up. The hang-up stays: the edge-triggered poller reports it
// once, and a reader that stops after a short read must still find the end of stream.
// Several waits may share one registration and direction (two stages of one task, or two
// tasks): each wait has its own entry, so neither replaces nor erases the other's waker.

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

    // Ready when the direction's flag is set; otherwise stores the polling task's waker
    // under `waiter`, a wait's own id (0 asks for a new one, written back). A wait without
    // an id of its own passes `nullptr`: its waker is kept once per task until the next wake.
    Poll<void> poll_ready(std::uint32_t token, Interest interest, Context& cx, std::uint32_t* waiter = nullptr);
    void clear_ready(std::uint32_t token, Interest interest);
    bool is_ready(std::uint32_t token, Interest interest);
    // Whether a poller event of this entry carried a hang-up (peer's end of stream, reset or
    // error).
    bool hung_up(std::uint32_t token);
    // Drops the waker one wait stored for a direction (the wait went away); other waits'
    // wakers stay.
    void forget_waker(std::uint32_t token, Interest interest, std::uint32_t waiter);

    // A poller event: sets the flags and wakes every stored waker of those directions. The
    // woken waits find the flag set when they are polled, or store their wakers again.
    void mark_ready(std::uint64_t token, bool readable, bool writable, bool hung_up = false);
    // Every live entry becomes ready in both directions and its wakers are woken.
    void mark_all_ready();

    std::size_t live() const noexcept { return live_; }

private:
    struct Waiter {
        std::uint32_t id = 0;
        std::optional<Waker> waker;
    };
    // The waits of one direction; almost always one or two, kept in place.
    class Waiters {
    public:
        void store(std::uint32_t id, const Waker& waker);
        void forget(std::uint32_t id) noexcept;
        // Wakes every stored waker and empties the list.
        void wake_all();
        void clear() noexcept;

    private:
        static constexpr std::size_t kInline = 2;
        std::array<Waiter, kInline> inline_{};
        std::size_t inline_used_ = 0;
        std::vector<Waiter> more_;
    };

    struct Entry {
        bool live = false;
        int fd = -1;
        std::optional<std::uint32_t> next_free;
        std::array<Waiters, 2> waiters;
        std::array<std::uint8_t, 2> ready{};
        bool hung_up = false;
    };

    Entry& live_entry(std::uint32_t token);
    void set_ready(Entry& e, Interest interest);
    std::uint32_t new_waiter_id() noexcept;

    std::vector<Entry> entries_;
    std::optional<std::uint32_t> free_head_;
    std::size_t live_ = 0;
    std::uint32_t last_waiter_id_ = 0;
};

}  // namespace runtime
