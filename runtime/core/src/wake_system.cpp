/*
 * Records ready task indices in bit sets and rouses a sleeping poller through an eventfd. A set
 * has two levels, with one leaf bit per index and one summary bit per 64-bit leaf word, so a sweep
 * skips empty stretches. The owner thread uses a plain local set, while other threads use an
 * atomic shared set and then signal the descriptor. Collecting clears the bits, so several wakes
 * of one index before a sweep merge into one.
 */
#include "runtime/wake_system.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/fatal.hpp"

namespace runtime {

namespace {

std::atomic<std::uint64_t> next_thread_number{1};

// One sweep over a two-level set. `Words` supplies how a word is taken (cleared) and how
// uncollected bits are put back: plain stores for the local set, atomics for the shared one.
template <class Words>
std::size_t collect(Words words, std::vector<std::uint16_t>& out, std::size_t budget) noexcept {
    std::size_t collected = 0;
    for (std::size_t j = 0; j < OutsideWakeSystem::kSummaryWords; ++j) {
        std::uint64_t summary = words.take_summary(j);
        while (summary != 0) {
            const int b = std::countr_zero(summary);
            summary &= summary - 1;
            // Rebuilds the index from its three positions: summary word 1, bit 2 gives leaf 66,
            // and bit 5 in that leaf gives 66 * 64 + 5 = 4229.
            const std::size_t leaf = j * 64 + static_cast<std::size_t>(b);
            // Can be zero: a sweep may take a leaf bit before the waking thread has set the
            // summary bit, which then points to an empty leaf. The inner loop simply does not run.
            std::uint64_t word = words.take_leaf(leaf);
            while (word != 0) {
                // Out of budget with bits left: the rest of this leaf goes back, then the summary
                // with this leaf's own bit restored. Without that bit the leftover indices would
                // not be found again. Putting back merges by OR, so wakes that arrived in the
                // meantime survive.
                if (collected == budget) {
                    words.put_back_leaf(leaf, word);
                    words.put_back_summary(j, summary | (std::uint64_t{1} << b));
                    return collected;
                }
                const int bit = std::countr_zero(word);
                word &= word - 1;
                out.push_back(static_cast<std::uint16_t>(leaf * 64 + static_cast<std::size_t>(bit)));
                ++collected;
            }
        }
    }
    return collected;
}

}  // namespace

std::uint64_t current_thread_number() noexcept {
    // Relaxed order is enough, as only uniqueness matters. Numbers are handed out from a counter,
    // so a new thread does not inherit the number of one that has ended.
    thread_local const std::uint64_t number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

OutsideWakeSystem::OutsideWakeSystem(std::uint64_t owner_thread_number)
    : owner_thread_number_(owner_thread_number) {
    // Non-blocking, so draining an empty counter returns at once and a write to a full one fails
    // with EAGAIN instead of hanging the waking thread.
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) {
        fatal(fmt::format("failed to create the poller waker: {}", std::strerror(errno)));
    }
}

OutsideWakeSystem::~OutsideWakeSystem() { ::close(event_fd_); }

void OutsideWakeSystem::wake(std::size_t index) noexcept {
    if (index >= kSlots) {
        fatal(fmt::format("index {} out of range: {}", index, kSlots));
    }
    // For index 4229 this gives leaf 66 with bit 5, and summary word 1 with bit 66 % 64 = 2.
    const std::size_t leaf = index / 64;
    const std::uint64_t leaf_bit = std::uint64_t{1} << (index % 64);
    const std::size_t summary = index / 4096;
    const std::uint64_t summary_bit = std::uint64_t{1} << (leaf % 64);
    // On the owner thread no signal is needed: the thread is running, and the loop checks
    // has_ready before it next sleeps.
    if (current_thread_number() == owner_thread_number_) {
        local_set_[leaf] |= leaf_bit;
        local_summary_[summary] |= summary_bit;
        return;
    }
    // Leaf before summary: a collector that clears the summary first then sees the leaf bit,
    // or sees the summary bit again in a later sweep.
    shared_set_[leaf].fetch_or(leaf_bit, std::memory_order_release);
    shared_summary_[summary].fetch_or(summary_bit, std::memory_order_seq_cst);
    // Comes after the bits: signalled first, the poller could wake, find nothing and go back to
    // sleep before they were set.
    wake_poller();
}

void OutsideWakeSystem::wake_poller() noexcept {
    const std::uint64_t one = 1;
    if (::write(event_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
        // EAGAIN means the counter is already far from zero: the poller is awake anyway.
        fatal(fmt::format("failed to wake the poller: {}", std::strerror(errno)));
    }
}

void OutsideWakeSystem::drain_poller_waker() noexcept {
    std::uint64_t count = 0;
    // One read resets the counter to zero however many wakes were written. The result is ignored
    // because a failed read on an empty counter leaves nothing to do.
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
}

// Looks without clearing. It reads the local words without synchronisation, so it is for the owner
// thread only.
bool OutsideWakeSystem::has_ready() const noexcept {
    for (std::size_t j = 0; j < kSummaryWords; ++j) {
        if (local_summary_[j] != 0 || shared_summary_[j].load(std::memory_order_acquire) != 0) {
            return true;
        }
    }
    return false;
}

std::size_t OutsideWakeSystem::collect_local(std::vector<std::uint16_t>& out, std::size_t budget) noexcept {
    // Plain reads and writes suffice because wake() touches these words only on the owner thread;
    // collecting must happen there too.
    struct LocalWords {
        OutsideWakeSystem* s;
        std::uint64_t take_summary(std::size_t j) const { return std::exchange(s->local_summary_[j], 0); }
        std::uint64_t take_leaf(std::size_t i) const { return std::exchange(s->local_set_[i], 0); }
        void put_back_leaf(std::size_t i, std::uint64_t bits) const { s->local_set_[i] |= bits; }
        void put_back_summary(std::size_t j, std::uint64_t bits) const { s->local_summary_[j] |= bits; }
    };
    return collect(LocalWords{this}, out, budget);
}

std::size_t OutsideWakeSystem::collect_shared(std::vector<std::uint16_t>& out, std::size_t budget) noexcept {
    struct SharedWords {
        OutsideWakeSystem* s;
        std::uint64_t take_summary(std::size_t j) const {
            return s->shared_summary_[j].exchange(0, std::memory_order_acq_rel);
        }
        std::uint64_t take_leaf(std::size_t i) const {
            // The acquire side pairs with the release in wake(), so what a thread wrote before
            // waking a task is visible when that task is polled.
            return s->shared_set_[i].exchange(0, std::memory_order_acq_rel);
        }
        void put_back_leaf(std::size_t i, std::uint64_t bits) const {
            s->shared_set_[i].fetch_or(bits, std::memory_order_release);
        }
        void put_back_summary(std::size_t j, std::uint64_t bits) const {
            s->shared_summary_[j].fetch_or(bits, std::memory_order_release);
        }
    };
    return collect(SharedWords{this}, out, budget);
}

}  // namespace runtime
