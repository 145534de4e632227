/*
 * Tracks the number of live items per worker and picks the least loaded one. A guard holds one
 * count for as long as it lives, and moving the guard moves the count. Choosing reserves nothing,
 * so two threads can pick the same worker before either has added to it.
 */
#include "runtime/worker_load.hpp"

namespace runtime {

std::size_t choose_least_loaded(std::span<const std::uint64_t> counts, std::size_t start) {
    // Needs a non-empty span, since the remainder by zero is undefined; least_loaded returns early
    // for zero workers. For counts {2, 1, 1}, start 2 picks worker 2 and start 3 picks worker 1,
    // so a moving start spreads ties.
    std::size_t chosen = start % counts.size();
    for (std::size_t step = 0; step < counts.size(); ++step) {
        const std::size_t index = (start + step) % counts.size();
        // Nothing can be lower than zero, so the scan ends here.
        if (counts[index] == 0) {
            return index;
        }
        // Only a strictly smaller count replaces the choice: ties go to the first one met.
        if (counts[index] < counts[chosen]) {
            chosen = index;
        }
    }
    return chosen;
}

WorkerLoad::WorkerLoad(std::size_t workers)
    : workers_(workers), live_(std::make_unique<std::atomic<std::uint64_t>[]>(workers)) {}

std::optional<std::size_t> WorkerLoad::least_loaded() {
    if (workers_ == 0) {
        return std::nullopt;
    }
    // One read per worker; the counts may move while the choice is made.
    const std::vector<std::uint64_t> counts = live_counts();
    return choose_least_loaded(counts, cursor_.fetch_add(1, std::memory_order_relaxed));
}

void WorkerLoad::add(std::size_t worker) noexcept { live_[worker].fetch_add(1, std::memory_order_acq_rel); }

void WorkerLoad::give_back(std::size_t worker) noexcept {
    auto& live = live_[worker];
    std::uint64_t current = live.load(std::memory_order_acquire);
    // A compare-exchange loop rather than a plain subtraction, so the count stops at zero;
    // wrapping round to a huge value would keep the worker from being chosen. A failed exchange
    // reloads current.
    while (current > 0 &&
           !live.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

std::uint64_t WorkerLoad::live(std::size_t worker) const noexcept { return live_[worker].load(std::memory_order_acquire); }

std::vector<std::uint64_t> WorkerLoad::live_counts() const {
    std::vector<std::uint64_t> counts;
    counts.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) {
        counts.push_back(live(i));
    }
    return counts;
}

WorkerLoadGuard::WorkerLoadGuard(std::shared_ptr<WorkerLoad> load, std::size_t worker) noexcept
    : load_(std::move(load)), worker_(worker) {
    if (load_) {
        load_->add(worker_);
    }
}

WorkerLoadGuard& WorkerLoadGuard::operator=(WorkerLoadGuard&& other) noexcept {
    if (this != &other) {
        // Gives back the count held so far before taking over the other's. The move leaves the
        // other guard's pointer empty, so its own release does nothing.
        release();
        load_ = std::move(other.load_);
        worker_ = other.worker_;
    }
    return *this;
}

void WorkerLoadGuard::release() noexcept {
    if (load_) {
        load_->give_back(worker_);
        load_.reset();
    }
}

}  // namespace runtime
