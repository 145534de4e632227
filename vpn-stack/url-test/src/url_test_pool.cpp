/*
 * Runs one latency test per proxy on a bounded set of threads and returns the outcomes ordered by
 * proxy id. The calling thread queues the proxies, starts the workers through the given spawn
 * function, joins them and sorts; each worker takes one proxy at a time, tests it and appends the
 * result. Queue and results have a mutex each. A failed test is stored in that proxy's result,
 * while a failed thread start fails the whole run.
 */
#include "vpn_stack/url_test/url_test_pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vpn_stack::url_test {

std::size_t worker_count(std::size_t proxies, std::size_t parallel) {
    // Both sides are raised to 1 before the minimum: 20 proxies with parallel 16 give 16, 5 with 0
    // give 1, 0 with 16 give 1.
    return std::min(std::max<std::size_t>(proxies, 1), std::max<std::size_t>(parallel, 1));
}

UrlTestResult make_result(vpn_config::ProxyRecord proxy, common::Result<std::uint32_t> outcome) {
    UrlTestResult result{std::move(proxy), std::nullopt, std::nullopt};
    if (outcome) {
        result.latency_ms = *outcome;
    } else {
        result.error = std::move(outcome.error().message);
    }
    return result;
}

common::Result<std::thread> spawn_plain_thread(std::function<void()> body) {
    // std::thread reports a failed start by throwing; as a Result, the pool can still join the
    // workers already running.
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return common::fail(error.what());
    }
}

common::Result<std::vector<UrlTestResult>> run_url_test_pool(std::vector<vpn_config::ProxyRecord> proxies,
                                                             std::size_t parallel, const TestOneProxy& test_one,
                                                             const SpawnWorker& spawn) {
    const std::size_t workers = worker_count(proxies.size(), parallel);
    std::mutex queue_mutex;
    std::deque<vpn_config::ProxyRecord> queue(std::make_move_iterator(proxies.begin()),
                                              std::make_move_iterator(proxies.end()));
    std::mutex results_mutex;
    std::vector<UrlTestResult> results;

    auto worker = [&] {
        for (;;) {
            std::optional<vpn_config::ProxyRecord> next;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) {
                    return;
                }
                next = std::move(queue.front());
                queue.pop_front();
            }
            // No lock is held while the request runs.
            auto outcome = test_one(next->id);
            UrlTestResult result = make_result(std::move(*next), std::move(outcome));
            std::lock_guard lock(results_mutex);
            results.push_back(std::move(result));
        }
    };

    std::vector<std::thread> threads;
    std::optional<std::string> spawn_error;
    for (std::size_t i = 0; i < workers; ++i) {
        auto thread = spawn(worker);
        if (!thread) {
            spawn_error = std::move(thread.error().message);
            break;
        }
        threads.push_back(std::move(*thread));
    }
    if (spawn_error) {
        // Running workers finish the request they hold and then find the queue empty.
        std::lock_guard lock(queue_mutex);
        queue.clear();
    }
    // The workers refer to this function's locals, so every started thread must end before any
    // return, the failing one included. After the joins, results needs no lock.
    for (auto& thread : threads) {
        thread.join();
    }
    if (spawn_error) {
        return common::fail(fmt::format("spawn url test worker failed: {}", *spawn_error));
    }
    // Results arrive in completion order; equal ids keep that order.
    std::stable_sort(results.begin(), results.end(),
                     [](const UrlTestResult& a, const UrlTestResult& b) { return a.proxy.id < b.proxy.id; });
    return results;
}

}  // namespace vpn_stack::url_test
