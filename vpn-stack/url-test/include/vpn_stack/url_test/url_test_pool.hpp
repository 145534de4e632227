#pragma once
// The worker pool of a full run, apart from libcurl and the store, so that its ordering,
// its worker count and a worker that can't start can be checked on their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "vpn_stack/url_test/url_test.hpp"

namespace vpn_stack::url_test {

// Tests one proxy by id: its latency or its error text.
using TestOneProxy = std::function<common::Result<std::uint32_t>(std::int64_t proxy_id)>;
// Starts one worker thread; the error text when it can't.
using SpawnWorker = std::function<common::Result<std::thread>(std::function<void()> body)>;

// The result of one proxy's test: its latency, or its error text.
UrlTestResult make_result(vpn_config::ProxyRecord proxy, common::Result<std::uint32_t> outcome);

// A plain thread; a thread the system refuses is an error text, not the end of the process.
common::Result<std::thread> spawn_plain_thread(std::function<void()> body);

// Tests every proxy with worker_count(n, parallel) workers sharing one queue, and returns the
// results sorted by proxy id. A worker that can't start empties the queue, waits for the
// workers already running and fails the run with "spawn url test worker failed: {}".
common::Result<std::vector<UrlTestResult>> run_url_test_pool(std::vector<vpn_config::ProxyRecord> proxies,
                                                             std::size_t parallel, const TestOneProxy& test_one,
                                                             const SpawnWorker& spawn = spawn_plain_thread);

}  // namespace vpn_stack::url_test
