#pragma once
// `OutsideWakeSystem`: the half of a runtime that other threads may touch. It holds two
// ready sets of 65,536 task slots each, as two-level bit sets (a summary word per 4,096
// slots says which leaf words may hold set bits):
//   - the local set, written with plain stores by the owning thread (timers, socket events
//     and tasks waking each other — the common case);
//   - the shared set, written with atomic OR by every other thread, which then wakes the
//     poller through an eventfd.
// The owning thread collects both with a budget; bits it cannot take this turn stay set.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace runtime {

// A process-wide number for the calling thread, drawn on first use.
std::uint64_t current_thread_number() noexcept;

class OutsideWakeSystem {
public:
    static constexpr std::size_t kSlots = 65'536;
    static constexpr std::size_t kLeafWords = kSlots / 64;
    static constexpr std::size_t kSummaryWords = kLeafWords / 64;

    // Creates the eventfd that wakes the poller; the wake system owns it, so a waker that
    // outlives its runtime still writes to its own descriptor.
    explicit OutsideWakeSystem(std::uint64_t owner_thread_number);
    ~OutsideWakeSystem();
    OutsideWakeSystem(const OutsideWakeSystem&) = delete;
    OutsideWakeSystem& operator=(const OutsideWakeSystem&) = delete;

    // Marks slot `index` ready: locally on the owning thread, else in the shared set
    // followed by a poller wake-up.
    void wake(std::size_t index) noexcept;
    void wake_poller() noexcept;

    int poller_waker_fd() const noexcept { return event_fd_; }
    // Empties the eventfd counter after the poller reported it.
    void drain_poller_waker() noexcept;

    // Owning thread only.
    bool has_ready() const noexcept;
    // Append ready slot indices, lowest first, at most `budget` of them; returns the count.
    std::size_t collect_local(std::vector<std::uint16_t>& out, std::size_t budget) noexcept;
    std::size_t collect_shared(std::vector<std::uint16_t>& out, std::size_t budget) noexcept;

private:
    std::array<std::atomic<std::uint64_t>, kLeafWords> shared_set_{};
    std::array<std::atomic<std::uint64_t>, kSummaryWords> shared_summary_{};
    std::array<std::uint64_t, kLeafWords> local_set_{};
    std::array<std::uint64_t, kSummaryWords> local_summary_{};
    int event_fd_ = -1;
    std::uint64_t owner_thread_number_;
};

}  // namespace runtime
