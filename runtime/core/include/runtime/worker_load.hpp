#pragma once
// The live connections of each worker thread, whichever road brought them (a local HTTP proxy
// client or a TUN flow). Every road picks its worker with the same least-loaded scan over the
// same counts, so that with both roads carrying connections the workers stay balanced.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace runtime {

// Index of the least-loaded worker: from `start` on (wrapping), the first count that is 0,
// else the first of the smallest counts. `counts` must not be empty.
std::size_t choose_least_loaded(std::span<const std::uint64_t> counts, std::size_t start);

// Shared by every thread that hands a worker a connection and by the workers that end them.
class WorkerLoad {
public:
    explicit WorkerLoad(std::size_t workers);
    WorkerLoad(const WorkerLoad&) = delete;
    WorkerLoad& operator=(const WorkerLoad&) = delete;

    std::size_t workers() const noexcept { return workers_; }

    // The worker a new connection goes to (the scan starts one worker further each call, so
    // that equal counts do not always favour worker 0); none when there is no worker. The
    // choice counts nothing: the caller counts the connection once it is really handed over.
    std::optional<std::size_t> least_loaded();
    void add(std::size_t worker) noexcept;
    // Gives one connection back; a count never goes below 0.
    void give_back(std::size_t worker) noexcept;

    std::uint64_t live(std::size_t worker) const noexcept;
    // Every worker's count, in worker order.
    std::vector<std::uint64_t> live_counts() const;

private:
    std::size_t workers_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> live_;
    std::atomic<std::size_t> cursor_{0};
};

// One counted connection of a worker. The count is given back exactly once: when the last
// holder of this guard goes, whatever path the connection took.
class WorkerLoadGuard {
public:
    WorkerLoadGuard() noexcept = default;
    // Counts the connection on `worker`.
    WorkerLoadGuard(std::shared_ptr<WorkerLoad> load, std::size_t worker) noexcept;
    WorkerLoadGuard(WorkerLoadGuard&& other) noexcept
        : load_(std::move(other.load_)), worker_(other.worker_) {}
    WorkerLoadGuard& operator=(WorkerLoadGuard&& other) noexcept;
    WorkerLoadGuard(const WorkerLoadGuard&) = delete;
    WorkerLoadGuard& operator=(const WorkerLoadGuard&) = delete;
    ~WorkerLoadGuard() { release(); }

    void release() noexcept;

private:
    std::shared_ptr<WorkerLoad> load_;
    std::size_t worker_ = 0;
};

}  // namespace runtime
